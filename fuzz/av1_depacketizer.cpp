// Feeds packets to the AV1 depacketizer. Input: records of a flags byte (bit 0 marker, bit 1 skip a
// sequence number, bit 2 next timestamp, bit 3 two-byte length), a length, then that many payload bytes.
// Every unit that comes out must read as OBUs with size fields and survive packetize → depacketize.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "media/av1_depacketizer.hpp"
#include "media/av1_packetizer.hpp"

namespace {

using namespace tavimo::media;

void check_unit(const Av1TemporalUnit& unit) {
  auto obus = split_obus(unit.bytes);
  if (!obus || obus->empty() || (*obus)[0].type() != ObuType::TemporalDelimiter) std::abort();
  for (const auto& obu : *obus) {
    if ((obu.header[0] & kObuHasSizeField) == 0) std::abort();
  }
  auto payloads = packetize_temporal_unit(unit.bytes, 1200);
  if (!payloads) std::abort();
  Av1Depacketizer again;
  std::uint16_t sequence = 0;
  for (const auto& payload : *payloads) {
    auto outcome = again.push({payload.bytes, sequence++, unit.timestamp, payload.marker});
    if (!outcome) std::abort();
    if (auto* copy = std::get_if<Av1TemporalUnit>(&*outcome)) {
      if (!payload.marker || copy->bytes != unit.bytes) std::abort();
      return;
    }
  }
  std::abort();  // a unit with OBUs must come back
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  Av1Depacketizer depacketizer;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  while (input.size() >= 2) {
    const std::uint8_t flags = input[0];
    std::size_t length = input[1];
    input = input.subspan(2);
    if ((flags & 0x08) != 0 && !input.empty()) {
      length = length << 8 | input[0];
      input = input.subspan(1);
    }
    length = std::min(length, input.size());
    if ((flags & 0x02) != 0) ++sequence;
    if ((flags & 0x04) != 0) timestamp += 3000;
    auto outcome = depacketizer.push({input.first(length), sequence++, timestamp, (flags & 0x01) != 0});
    input = input.subspan(length);
    if (outcome) {
      if (auto* unit = std::get_if<Av1TemporalUnit>(&*outcome)) check_unit(*unit);
    }
  }
  return 0;
}
