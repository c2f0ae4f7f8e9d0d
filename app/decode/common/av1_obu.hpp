#pragma once
// AV1 RTP payloads: rewriting OBU elements so that none carries its own size field.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavimo::decode {

// The payload rebuilt with the same aggregation header, every sized OBU stripped of its obu_size field;
// none when nothing needed rewriting or the payload does not parse (the caller then uses it unchanged).
std::optional<std::vector<std::uint8_t>> av1_obu_elements(std::span<const std::uint8_t> payload);

}  // namespace tavimo::decode
