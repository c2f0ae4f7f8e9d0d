// Candidate line parsing; what parses must print and parse back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/ice/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavimo::rtc::ice::Candidate;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = Candidate::parse(text);
  if (!c) return 0;
  auto again = Candidate::parse(c->to_sdp_string());
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
