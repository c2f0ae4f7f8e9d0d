#pragma once
// SRTP and SRTCP protection of one DTLS-SRTP association through libsrtp2: one sending and one
// receiving context, each of which grows a stream for every SSRC as it appears.
#include "rtc/srtp/srtp_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct srtp_ctx_t_;

namespace tavimo::rtc {

enum class SrtpErrorKind {
  Replay,     // seen before or older than the replay window: drop quietly
  Auth,       // authentication tag wrong
  Malformed,  // too short or not an RTP/RTCP header
  Other,
};

struct SrtpError {
  SrtpErrorKind kind = SrtpErrorKind::Other;
  std::string message;
};

// The most protect_rtp or protect_rtcp appends (tag, MKI and the SRTCP index): a packet built with
// this much spare capacity is protected in place without reallocating.
inline constexpr std::size_t kSrtpMaxOverhead = 148;

struct SrtpOptions {
  // Packets this far behind the newest of a stream are still accepted once; retransmitted video
  // arrives late.
  std::size_t replay_window = 4096;
};

class SrtpSession {
public:
  // The library's one-time set-up; create does it too, but the first connection should not pay for it
  // inside the datagram that completes its handshake (see Rtc::create).
  static std::expected<void, std::string> init_library();
  static std::expected<SrtpSession, std::string> create(const SrtpKeys& keys, SrtpOptions options = {});

  SrtpSession(SrtpSession&&) noexcept;
  SrtpSession& operator=(SrtpSession&&) noexcept;
  ~SrtpSession();

  // In place: the packet grows by the authentication tag (and SRTCP index) or shrinks back.
  std::expected<void, SrtpError> protect_rtp(std::vector<std::uint8_t>& packet);
  std::expected<void, SrtpError> unprotect_rtp(std::vector<std::uint8_t>& packet);
  std::expected<void, SrtpError> protect_rtcp(std::vector<std::uint8_t>& packet);
  std::expected<void, SrtpError> unprotect_rtcp(std::vector<std::uint8_t>& packet);

  SrtpProfile profile() const { return profile_; }

private:
  SrtpSession() = default;
  void release();
  ::srtp_ctx_t_* tx_ = nullptr;
  ::srtp_ctx_t_* rx_ = nullptr;
  SrtpProfile profile_ = SrtpProfile::AeadAes128Gcm;
};

}  // namespace tavimo::rtc
