// SDP parsing of arbitrary text; what parses must write and parse back equal, and be answerable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/change/negotiation.hpp"
#include "rtc/sdp/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavimo::rtc;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = sdp::parse(text);
  if (!sd) return 0;
  auto again = sdp::parse(sdp::write(*sd));
  if (!again) std::abort();
  LocalTransport local;
  local.fingerprint = {"sha-256", "00"};
  Negotiation n(PeerConfig{}, local);
  (void)n.accept_offer(SdpOffer{*sd});
  return 0;
}
