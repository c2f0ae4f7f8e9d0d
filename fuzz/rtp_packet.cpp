// RTP parsing of arbitrary bytes; whatever parses is written again and must parse to the same header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtp/rtp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavimo::rtc;
  static const ExtensionMap map = [] {
    auto m = ExtensionMap::standard();
    m.set(5, Extension::AbsoluteCaptureTime);
    return m;
  }();
  auto v = parse_rtp(std::span<const std::uint8_t>(data, size), map);
  if (!v) return 0;
  auto again = write_rtp(v->header, v->payload, map);
  auto w = parse_rtp(again, map);
  if (!w || w->header != v->header) std::abort();
  return 0;
}
