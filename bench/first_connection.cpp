// The one-time library set-up that a process's first connection would otherwise pay inside the datagram
// completing its DTLS handshake: libsrtp2's srtp_init and usrsctp's start. Prints what the set-up costs
// at start-up, then what the first SrtpSession::create and SctpTransport::create cost beside later ones.
#include <fmt/format.h>

#include <algorithm>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/cpu_time.hpp"
#include "core/clock.hpp"
#include "rtc/sctp/sctp_transport.hpp"
#include "rtc/srtp/srtp_session.hpp"

using namespace tavimo::rtc;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The buffer holds two keys and two salts. The bytes are a fixed pattern that wraps at 256, so i =
// 36 gives 253 and i = 37 gives 4, and every run works on the same keys.
SrtpKeys keys() {
  const auto profile = SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> material(2 * (srtp_key_length(profile) + srtp_salt_length(profile)));
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return *split_srtp_keying_material(profile, material, true);
}

// Times one call on its own, then 50 more. Wall and CPU times are sorted separately, so the two
// medians may come from different rounds; index 25 of 50 is the upper of the two middle values.
// The lambdas drop what they create before returning, so its destruction is timed too.
template <typename F>
void report(const char* what, F make) {
  auto start = Clock::now();
  double cpu = tavimo::bench::cpu_ms();
  make();
  const double first = ms_since(start), first_cpu = tavimo::bench::cpu_ms() - cpu;
  std::vector<double> later, later_cpu;
  for (int i = 0; i < 50; ++i) {
    start = Clock::now();
    cpu = tavimo::bench::cpu_ms();
    make();
    later.push_back(ms_since(start));
    later_cpu.push_back(tavimo::bench::cpu_ms() - cpu);
  }
  std::sort(later.begin(), later.end());
  std::sort(later_cpu.begin(), later_cpu.end());
  std::printf("%-24s first %8.3f ms (cpu %8.3f)   later median %8.3f ms (cpu %8.3f)\n", what, first, first_cpu,
              later[later.size() / 2], later_cpu[later_cpu.size() / 2]);
}

}  // namespace

int main() {
  const auto k = keys();
  auto start = Clock::now();
  double cpu = tavimo::bench::cpu_ms();
  // Both libraries are set up before the first report(), so that the "first" column shows what is
  // left for a first connection to pay.
  if (auto ok = SrtpSession::init_library(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::printf("%-28s %8.3f ms (cpu %8.3f) at start-up\n", "SrtpSession::init_library", ms_since(start), tavimo::bench::cpu_ms() - cpu);
  start = Clock::now();
  cpu = tavimo::bench::cpu_ms();
  SctpTransport::init_library();
  std::printf("%-28s %8.3f ms (cpu %8.3f) at start-up\n", "SctpTransport::init_library", ms_since(start), tavimo::bench::cpu_ms() - cpu);

  report("SrtpSession::create", [&] {
    // A failed create must not be timed as if it were a quick one.
    if (!SrtpSession::create(k)) std::abort();
  });
  auto& clock = tavimo::core::system_clock();
  report("SctpTransport::create", [&] {
    if (!SctpTransport::create(SctpConfig{}, clock.now())) std::abort();
  });
  return 0;
}
