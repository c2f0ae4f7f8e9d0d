// STUN parsing of arbitrary datagrams, then integrity checking and address decoding of what parsed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/stun/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavimo::rtc::stun;
  std::span<const std::uint8_t> bytes(data, size);
  (void)is_stun(bytes);
  auto m = parse(bytes);
  if (!m) return 0;
  (void)verify_integrity(bytes, *m, std::string_view("password"));
  for (const auto& a : m->attributes) {
    (void)decode_address(a.value, true, m->transaction_id);
    (void)decode_address(a.value, false, m->transaction_id);
  }
  (void)m->error_code();
  (void)m->text(attr::kUsername);
  return 0;
}
