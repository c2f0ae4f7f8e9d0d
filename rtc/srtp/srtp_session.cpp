/*
 * Wraps a pair of libsrtp2 contexts, one keyed for sending and one for receiving, behind a movable
 * owner. create checks the keys and options and builds both contexts; the protect calls then use
 * tx_ and the unprotect calls use rx_. Each of these works in place on the caller's vector and
 * sets its size to the length libsrtp reports. Library status codes are folded into a few error
 * kinds that callers can act on.
 */
#include "rtc/srtp/srtp_session.hpp"

#include <srtp2/srtp.h>

#include <fmt/format.h>


namespace tavimo::rtc {

// The 4 is the word holding the SRTCP index, which protect_rtcp needs on top of the trailer.
static_assert(kSrtpMaxOverhead >= SRTP_MAX_TRAILER_LEN + 4);

namespace {

// Both replay codes share one kind, since a repeated packet and one too old to check are handled
// alike. The numeric status survives in the message.
SrtpError error_of(srtp_err_status_t status, const char* what) {
  SrtpError e;
  switch (status) {
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: e.kind = SrtpErrorKind::Replay; break;
    case srtp_err_status_auth_fail: e.kind = SrtpErrorKind::Auth; break;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err: e.kind = SrtpErrorKind::Malformed; break;
    default: e.kind = SrtpErrorKind::Other; break;
  }
  e.message = fmt::format("{} failed ({})", what, int(status));
  return e;
}

void set_policy(srtp_policy_t& p, SrtpProfile profile) {
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  }
}

// Smallest RTP header (12 bytes, version 2) and RTCP header (8 bytes, version 2).
bool looks_like(const std::vector<std::uint8_t>& packet, std::size_t min) {
  // The size test comes first so that an empty packet never reaches packet[0]. The version is in
  // the top two bits: 0x80 >> 6 is 2.
  return packet.size() >= min && (packet[0] >> 6) == 2;
}

}  // namespace

std::expected<void, std::string> SrtpSession::init_library() {
  // srtp_init runs libsrtp2's self-tests of its ciphers: tens of milliseconds, once per process.
  static const srtp_err_status_t status = srtp_init();
  // The status is kept in the static, so a failed start is reported again by later calls and not
  // retried.
  if (status != srtp_err_status_ok) return std::unexpected(fmt::format("srtp_init failed ({})", int(status)));
  return {};
}

SrtpSession::SrtpSession(SrtpSession&& o) noexcept : tx_(o.tx_), rx_(o.rx_), profile_(o.profile_) {
  // The source must give up its pointers, or both destructors would free the same contexts.
  o.tx_ = o.rx_ = nullptr;
}

SrtpSession& SrtpSession::operator=(SrtpSession&& o) noexcept {
  // Without this test a self-move would free the contexts and lose them.
  if (this != &o) {
    release();
    tx_ = o.tx_;
    rx_ = o.rx_;
    profile_ = o.profile_;
    o.tx_ = o.rx_ = nullptr;
  }
  return *this;
}

SrtpSession::~SrtpSession() { release(); }

void SrtpSession::release() {
  if (tx_) srtp_dealloc(tx_);
  if (rx_) srtp_dealloc(rx_);
  tx_ = rx_ = nullptr;
}

std::expected<SrtpSession, std::string> SrtpSession::create(const SrtpKeys& keys, SrtpOptions options) {
  if (auto ok = init_library(); !ok) return std::unexpected(ok.error());
  const std::size_t k = srtp_key_length(keys.profile), s = srtp_salt_length(keys.profile);
  // libsrtp gets a bare pointer with no length, so a short key would make it read past the end of
  // the buffer.
  if (keys.local_key.size() != k || keys.remote_key.size() != k || keys.local_salt.size() != s ||
      keys.remote_salt.size() != s) {
    return std::unexpected("SRTP keys of the wrong length");
  }
  if (options.replay_window < 64 || options.replay_window >= 0x8000) {
    return std::unexpected("SRTP replay window must be 64..32767");
  }
  // out owns each context as soon as it is made, so when the second one fails its destructor frees
  // the first.
  SrtpSession out;
  out.profile_ = keys.profile;
  auto make = [&](srtp_t* ctx, const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& salt,
                  srtp_ssrc_type_t type) -> std::expected<void, std::string> {
    // libsrtp expects the master key with the salt directly behind it, in one buffer that lives
    // through srtp_create.
    std::vector<std::uint8_t> master(key);
    master.insert(master.end(), salt.begin(), salt.end());
    srtp_policy_t policy{};
    set_policy(policy, keys.profile);
    policy.ssrc.type = type;
    policy.key = master.data();
    policy.window_size = options.replay_window;
    // Retransmissions of a packet on its own SSRC repeat its sequence number.
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    srtp_err_status_t st = srtp_create(ctx, &policy);
    if (st != srtp_err_status_ok) return std::unexpected(fmt::format("srtp_create failed ({})", int(st)));
    return {};
  };
  if (auto r = make(&out.tx_, keys.local_key, keys.local_salt, ssrc_any_outbound); !r) return std::unexpected(r.error());
  if (auto r = make(&out.rx_, keys.remote_key, keys.remote_salt, ssrc_any_inbound); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::expected<void, SrtpError> SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  if (!looks_like(packet, 12)) return std::unexpected(SrtpError{SrtpErrorKind::Malformed, "not an RTP packet"});
  const std::size_t size = packet.size();
  // libsrtp writes the tag behind the packet without knowing the buffer's size, so the room must
  // exist before the call. A 100-byte packet ends at 116 bytes with GCM and at 110 with the SHA1
  // profile.
  packet.resize(size + SRTP_MAX_TRAILER_LEN);
  int len = static_cast<int>(size);
  srtp_err_status_t st = srtp_protect(tx_, packet.data(), &len);
  if (st != srtp_err_status_ok) {
    // A failed call gives the packet its old length back, without the spare room.
    packet.resize(size);
    return std::unexpected(error_of(st, "srtp_protect"));
  }
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

std::expected<void, SrtpError> SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  if (!looks_like(packet, 12)) return std::unexpected(SrtpError{SrtpErrorKind::Malformed, "not an SRTP packet"});
  // Unprotecting only shortens the packet, so no room is added, and on failure the size stays as
  // it was.
  int len = static_cast<int>(packet.size());
  srtp_err_status_t st = srtp_unprotect(rx_, packet.data(), &len);
  if (st != srtp_err_status_ok) return std::unexpected(error_of(st, "srtp_unprotect"));
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

std::expected<void, SrtpError> SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  if (!looks_like(packet, 8)) return std::unexpected(SrtpError{SrtpErrorKind::Malformed, "not an RTCP packet"});
  const std::size_t size = packet.size();
  // SRTCP appends its index word as well as the tag: 100 bytes become 120 with GCM.
  packet.resize(size + SRTP_MAX_TRAILER_LEN + 4);
  int len = static_cast<int>(size);
  srtp_err_status_t st = srtp_protect_rtcp(tx_, packet.data(), &len);
  if (st != srtp_err_status_ok) {
    packet.resize(size);
    return std::unexpected(error_of(st, "srtp_protect_rtcp"));
  }
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

std::expected<void, SrtpError> SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  if (!looks_like(packet, 8)) return std::unexpected(SrtpError{SrtpErrorKind::Malformed, "not an SRTCP packet"});
  int len = static_cast<int>(packet.size());
  srtp_err_status_t st = srtp_unprotect_rtcp(rx_, packet.data(), &len);
  if (st != srtp_err_status_ok) return std::unexpected(error_of(st, "srtp_unprotect_rtcp"));
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

}  // namespace tavimo::rtc
