// SRTP protect+unprotect of 1200-byte RTP packets, GCM beside counter mode with HMAC-SHA1.
#include "rtc/srtp/srtp_session.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace tavimo::rtc;

namespace {

// Both ends split the same material, one as each role, so that what `tx` protects `rx` can open.
// The length covers a key and a salt for both directions.
std::pair<SrtpSession, SrtpSession> sessions(SrtpProfile profile) {
  const std::size_t k = srtp_key_length(profile), s = srtp_salt_length(profile);
  std::vector<std::uint8_t> material(2 * (k + s));
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto tx = SrtpSession::create(*split_srtp_keying_material(profile, material, true));
  auto rx = SrtpSession::create(*split_srtp_keying_material(profile, material, false));
  return {std::move(*tx), std::move(*rx)};
}

void protect_unprotect(benchmark::State& state, SrtpProfile profile) {
  auto [tx, rx] = sessions(profile);
  std::vector<std::uint8_t> plain(1200, 0x5a);
  plain[0] = 0x80;
  plain[1] = 96;
  plain[8] = 0x12;
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> packet;
  packet.reserve(1300);
  for (auto _ : state) {
    plain[2] = static_cast<std::uint8_t>(seq >> 8);
    plain[3] = static_cast<std::uint8_t>(seq);
    // The number must move on, because a receiver refuses a repeated packet as a replay; it wraps
    // from 65535 to 0.
    ++seq;
    // Protection works in place and adds a tag, so each round starts from a fresh copy. The
    // reserved 1300 bytes leave room for it without a new allocation.
    packet.assign(plain.begin(), plain.end());
    if (!tx.protect_rtp(packet) || !rx.unprotect_rtp(packet)) state.SkipWithError("srtp failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the plain 1200 bytes, without the tag.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}

}  // namespace

BENCHMARK_CAPTURE(protect_unprotect, gcm, SrtpProfile::AeadAes128Gcm);
BENCHMARK_CAPTURE(protect_unprotect, cm_sha1_80, SrtpProfile::Aes128CmSha1_80);
BENCHMARK_MAIN();
