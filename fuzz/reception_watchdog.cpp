// ReceptionWatchdog under random instants, counts and flags: never more than two restarts within any
// 60 s, and once it gives up for good it stays so.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "app/decode/common/reception_watchdog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavimo;
  core::Instant now{std::chrono::hours{1}};
  decode::ReceptionWatchdog dog(now);
  std::deque<core::Instant> restarts;
  bool exhausted = false;
  std::uint64_t decoded = 0;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::uint8_t op = data[i];
    // Steps from 0 to about 64 s, in 250 ms units.
    now += std::chrono::milliseconds{250} * (data[i + 1] & 0x3f) * ((op & 0x40) ? 1 : 0) +
           std::chrono::milliseconds{data[i + 1] >> 6};
    switch (op & 0x3) {
      case 0: decoded += data[i + 2] & 0x3; break;
      case 1: decoded = data[i + 2] & 0x7; break;  // a new pipeline
      default: break;
    }
    decode::WatchdogCode code;
    if ((op & 0x30) == 0x30) {
      code = dog.register_restart(now);
    } else {
      std::optional<std::uint32_t> ts;
      if (op & 0x4) ts = data[i + 2];
      code = dog.check(now, ts, decoded, (op & 0x8) != 0);
    }
    if (exhausted && code != decode::WatchdogCode::GiveUp) std::abort();
    if (code == decode::WatchdogCode::GiveUp) exhausted = true;
    if (code == decode::WatchdogCode::RestartDecoder) {
      restarts.push_back(now);
      while (now - restarts.front() >= std::chrono::seconds{60}) restarts.pop_front();
      if (restarts.size() > 2) std::abort();
    }
    if (exhausted != dog.exhausted) std::abort();
  }
  return 0;
}
