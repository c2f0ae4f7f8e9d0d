#pragma once
// Builders of AV1 OBUs and temporal units for the RTP tests.
#include <cstdint>
#include <optional>
#include <vector>

#include "media/av1_obu.hpp"

namespace tavimo::media::test {

using Bytes = std::vector<std::uint8_t>;

// An OBU as it travels in RTP: header (has_size_field clear), optional extension, payload.
inline Bytes wire_obu(ObuType type, const Bytes& payload, std::optional<std::uint8_t> extension = {}) {
  Bytes out{static_cast<std::uint8_t>(static_cast<unsigned>(type) << 3)};
  if (extension) {
    out[0] |= kObuExtensionFlag;
    out.push_back(*extension);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The same OBU in low-overhead form: with its size field.
inline Bytes sized_obu(ObuType type, const Bytes& payload, std::optional<std::uint8_t> extension = {}) {
  Bytes out{static_cast<std::uint8_t>((static_cast<unsigned>(type) << 3) | kObuHasSizeField)};
  if (extension) {
    out[0] |= kObuExtensionFlag;
    out.push_back(*extension);
  }
  append_leb128(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes filler(std::size_t size, std::uint8_t seed = 1) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Payloads whose first bits make a sequence header (not reduced), a key frame and an inter frame.
inline Bytes sequence_header_payload() { return {0x00, 0x00, 0x00, 0x42, 0xa7, 0xbf, 0xe4, 0x40}; }
inline Bytes key_frame_payload(std::size_t size) {
  Bytes out = filler(size);
  out[0] = 0x10;  // show_existing_frame 0, frame_type KEY_FRAME, show_frame 1
  return out;
}
inline Bytes inter_frame_payload(std::size_t size) {
  Bytes out = filler(size);
  out[0] = 0x30;  // show_existing_frame 0, frame_type INTER_FRAME
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes temporal_delimiter() { return {0x12, 0x00}; }

}  // namespace tavimo::media::test
