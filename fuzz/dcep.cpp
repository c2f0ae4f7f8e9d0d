// The DCEP parser must reject or accept any input without reading out of bounds, and what it
// accepts must encode back to the same bytes.
#include "rtc/sctp/dcep.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace tavimo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto msg = rtc::parse_dcep(bytes);
  if (!msg) return 0;
  if (auto* open = std::get_if<rtc::DcepOpen>(&*msg)) {
    auto again = rtc::parse_dcep(rtc::encode_dcep_open(open->params));
    if (!again || !std::holds_alternative<rtc::DcepOpen>(*again) ||
        !(std::get<rtc::DcepOpen>(*again).params == open->params)) {
      std::abort();
    }
  }
  return 0;
}
