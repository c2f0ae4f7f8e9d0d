#pragma once
// Everything that rides on one ICE-selected datagram flow: DTLS, SRTP/SRTCP keyed from it, and SCTP
// data channels inside it. Datagrams go in (after STUN has been taken off), datagrams, events and the
// next timeout come out; nothing here knows sockets, addresses or threads.
#include "core/clock.hpp"
#include "core/ring_queue.hpp"
#include "rtc/dtls/dtls_transport.hpp"
#include "rtc/sctp/sctp_transport.hpp"
#include "rtc/srtp/srtp_session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavimo::rtc {

struct SecureTransportConfig {
  std::shared_ptr<const DtlsCertificate> certificate{};
  DtlsRole role = DtlsRole::Client;
  std::vector<Fingerprint> remote_fingerprints{};
  std::size_t mtu = 1200;
  // Start SCTP once DTLS is up (the SDP has an application line).
  bool data_channels = true;
  // role is taken from above.
  SctpConfig sctp{};
  SrtpOptions srtp{};
};

struct TransportConnected {
  std::optional<SrtpProfile> srtp_profile;  // absent when the peer refused use_srtp
};
struct TransportFailed {
  std::string reason;
};
struct TransportClosed {};  // the peer closed DTLS
struct RtpReceived {
  std::vector<std::uint8_t> packet;  // unprotected
};
struct RtcpReceived {
  std::vector<std::uint8_t> packet;  // unprotected compound packet
};

using SecureEvent = std::variant<TransportConnected, TransportFailed, TransportClosed, RtpReceived, RtcpReceived,
                                 SctpConnected, SctpClosed, ChannelOpen, ChannelMessage, ChannelClosed>;

struct SecureTransportStats {
  std::uint64_t srtp_rejected = 0;  // received packets that failed to unprotect
  std::uint64_t datagrams_in = 0, datagrams_out = 0;
  std::uint64_t bytes_in = 0, bytes_out = 0;
};

class SecureTransport {
public:
  static std::expected<SecureTransport, std::string> create(SecureTransportConfig config, core::Instant now);

  // DTLS, RTP and RTCP datagrams; returns false for anything else (STUN, TURN channel data, noise),
  // which is left to the caller.
  bool handle_datagram(std::span<const std::uint8_t> datagram, core::Instant now);
  void handle_timeout(core::Instant now);

  std::optional<std::vector<std::uint8_t>> poll_datagram();
  std::optional<SecureEvent> poll_event();
  // Hands back the buffer of an RtpReceived or RtcpReceived once read; the next packet reuses it.
  void recycle(std::vector<std::uint8_t> buffer) { spare_ = std::move(buffer); }
  std::optional<core::Instant> next_timeout() const;

  // Whole RTP/RTCP packets, protected and queued for sending; fails before SRTP is keyed.
  std::expected<void, std::string> send_rtp(std::vector<std::uint8_t> packet);
  std::expected<void, std::string> send_rtcp(std::vector<std::uint8_t> packet);

  // Data channels (see SctpTransport); open_channel may be called before the connection is up.
  std::expected<std::uint16_t, std::string> open_channel(DataChannelParams params);
  std::expected<void, SendError> send_data(std::uint16_t id, std::span<const std::uint8_t> data, bool binary = true);
  void close_channel(std::uint16_t id);
  bool channel_open(std::uint16_t id) const;

  // Aborts SCTP and sends close_notify.
  void close();

  DtlsState dtls_state() const { return dtls_.state(); }
  bool srtp_ready() const { return srtp_.has_value(); }
  const SecureTransportStats& stats() const { return stats_; }

private:
  SecureTransport(SecureTransportConfig config, DtlsTransport dtls) : config_(std::move(config)), dtls_(std::move(dtls)) {}
  void pump(core::Instant now);
  void on_dtls_connected(const DtlsConnected& c, core::Instant now);

  SecureTransportConfig config_;
  DtlsTransport dtls_;
  std::optional<SrtpSession> srtp_;
  std::optional<SctpTransport> sctp_;
  // Channels asked for before SCTP existed.
  std::vector<std::pair<std::uint16_t, DataChannelParams>> early_channels_;
  core::RingQueue<std::vector<std::uint8_t>> out_;
  core::RingQueue<SecureEvent> events_;
  std::vector<std::uint8_t> spare_;  // a received packet's buffer, for the next one
  SecureTransportStats stats_;
  std::uint16_t next_early_id_ = 0;
  core::Instant now_{};
  bool closed_ = false;
};

}  // namespace tavimo::rtc
