// The one-time library set-up that a process's first connection would otherwise pay inside the datagram
// completing its DTLS handshake: libsrtp2's srtp_init and usrsctp's start. Prints what the set-up costs
// at start-up, then what the first SrtpSession::create and SctpTransport::create cost beside later ones.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/clock.hpp"
#include "rtc/sctp/sctp_transport.hpp"
#include "rtc/srtp/srtp_session.hpp"

using namespace tavimo::rtc;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

SrtpKeys keys() {
  const auto profile = SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> material(2 * (srtp_key_length(profile) + srtp_salt_length(profile)));
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return *split_srtp_keying_material(profile, material, true);
}

template <typename F>
void report(const char* what, F make) {
  auto start = Clock::now();
  make();
  const double first = ms_since(start);
  std::vector<double> later;
  for (int i = 0; i < 50; ++i) {
    start = Clock::now();
    make();
    later.push_back(ms_since(start));
  }
  std::sort(later.begin(), later.end());
  std::printf("%-28s first %8.3f ms   later median %8.3f ms   max %8.3f ms\n", what, first, later[later.size() / 2],
              later.back());
}

}  // namespace

int main() {
  const auto k = keys();
  auto start = Clock::now();
  if (auto ok = SrtpSession::init_library(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::printf("%-28s %8.3f ms (at start-up)\n", "SrtpSession::init_library", ms_since(start));
  start = Clock::now();
  SctpTransport::init_library();
  std::printf("%-28s %8.3f ms (at start-up)\n", "SctpTransport::init_library", ms_since(start));

  report("SrtpSession::create", [&] {
    if (!SrtpSession::create(k)) std::abort();
  });
  auto& clock = tavimo::core::system_clock();
  report("SctpTransport::create", [&] {
    if (!SctpTransport::create(SctpConfig{}, clock.now())) std::abort();
  });
  return 0;
}
