#pragma once
// One WebRTC peer connection, sans-I/O: ICE, DTLS-SRTP, SCTP data channels and RTP-mode media behind a
// single object. Received datagrams (source, destination, bytes) and timer instants go in; datagrams to
// send, events and the next timeout come out of poll_output, which is called until it yields a timeout.
// Nothing here touches a socket, a thread or a clock.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "rtc/change/negotiation.hpp"
#include "rtc/config.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::rtc {

class SecureTransport;
namespace facade {
class MediaPath;
}

// Every failure of the facade; `message` is its display text.
struct RtcError {
  std::string message;
};

using Rid = std::string;
using ice::IceState;

// ---- Output -------------------------------------------------------------------------------------------

struct Transmit {
  SocketAddress source;
  SocketAddress destination;
  std::vector<std::uint8_t> contents;
};

// What poll_output reports; the names of SCTP and media internals stay apart from these.
namespace events {

// DTLS is up and SRTP keyed: media and data channels can flow.
struct Connected {};
struct IceConnectionStateChange {
  IceState state;
};
// A media line new to this side, from an offer or an answer it accepted.
struct MediaAdded {
  Mid mid;
  MediaKind kind = MediaKind::Video;
  Direction direction = Direction::SendRecv;
  std::vector<Rid> send_rids;
  std::vector<Rid> recv_rids;
};
struct MediaChanged {
  Mid mid;
  Direction direction = Direction::SendRecv;
};
struct ChannelOpen {
  ChannelId id = 0;
  std::string label;
};
struct ChannelData {
  ChannelId id = 0;
  bool binary = true;
  std::vector<std::uint8_t> data;
};
struct ChannelClose {
  ChannelId id = 0;
};
// Whole-connection totals over every datagram (STUN, DTLS, SRTP), since creation.
struct PeerStats {
  core::Instant timestamp{};
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::optional<core::Duration> rtt;  // of the selected ICE pair, when measured
};
struct MediaEgressStats {
  core::Instant timestamp{};
  Mid mid;
  std::optional<Rid> rid;
  std::uint32_t ssrc = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // payload and header, without SRTP
  std::uint64_t nacks = 0;  // NACK packets received for this stream
  std::uint64_t plis = 0;
  std::uint64_t firs = 0;
  std::optional<core::Duration> rtt;
  std::optional<float> loss;  // fraction 0..1 the receiver reported
};
struct MediaIngressStats {
  core::Instant timestamp{};
  Mid mid;
  std::optional<Rid> rid;
  std::uint32_t ssrc = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t nacks = 0;  // NACK packets sent for this stream
  std::uint64_t plis = 0;   // PLIs sent
  std::uint64_t firs = 0;
  std::optional<core::Duration> rtt;
  std::optional<float> loss;       // fraction 0..1 over the stream's life
  std::uint32_t jitter = 0;        // RTP clock units
};
enum class BitrateSource : std::uint8_t { Remb, TransportCc };
struct EgressBitrateEstimate {
  BitrateSource source = BitrateSource::TransportCc;
  std::uint64_t bitrate_bps = 0;
};
enum class KeyframeRequestKind : std::uint8_t { Pli, Fir };
// The remote asked one of our send streams for a keyframe.
struct KeyframeRequest {
  Mid mid;
  std::optional<Rid> rid;
  KeyframeRequestKind kind = KeyframeRequestKind::Pli;
};
// A received RTP packet of a receive stream, unprotected and unwrapped from RTX.
struct RtpPacket {
  Mid mid;
  std::optional<Rid> rid;
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint64_t seq_no = 0;  // extended over wraps
  std::uint32_t time = 0;    // RTP time
  std::uint32_t ssrc = 0;
  std::optional<std::uint64_t> abs_capture_time;  // 64-bit NTP form, when the sender put one
  core::Instant timestamp{};                       // when it was received
  std::vector<std::uint8_t> payload;
};
// The connection is over (ICE failed, DTLS failed or the peer closed it).
struct Closed {
  std::string reason;
};

}  // namespace events

using Event = std::variant<events::Connected, events::IceConnectionStateChange, events::MediaAdded, events::MediaChanged,
                           events::ChannelOpen, events::ChannelData, events::ChannelClose, events::PeerStats,
                           events::MediaEgressStats, events::MediaIngressStats, events::EgressBitrateEstimate,
                           events::KeyframeRequest, events::RtpPacket, events::Closed>;

struct Timeout {
  core::Instant at;
};
using Output = std::variant<Transmit, Timeout, Event>;

// ---- Streams ------------------------------------------------------------------------------------------

// Retransmission of a send stream: history of sent packets answered from on NACK.
struct RetransmissionSettings {
  std::size_t max_packets = 1024;
  core::Duration max_age = std::chrono::seconds(3);
  // Retransmitted bytes stay below this share of the stream's sent bytes (over the last second).
  double ratio_cap = 0.15;
  bool operator==(const RetransmissionSettings&) const = default;
};

struct SendQueueState {
  std::uint64_t queued_bytes = 0;
  std::optional<core::Instant> oldest;  // when the oldest unsent packet was written
};

// One RTP packet written into a send stream.
struct RtpWrite {
  std::uint8_t payload_type = 0;
  std::uint64_t seq_no = 0;  // our own extended sequence number; the low 16 bits go on the wire
  std::uint32_t time = 0;
  bool marker = false;
  core::WallTime wallclock{};
  std::optional<std::uint64_t> abs_capture_time;
  bool retransmittable = true;
  std::span<const std::uint8_t> payload;
};

class Rtc;

class StreamTx {
public:
  const Mid& mid() const;
  const std::optional<Rid>& rid() const;
  std::uint32_t ssrc() const;
  std::optional<std::uint32_t> rtx_ssrc() const;
  std::expected<void, RtcError> write_rtp(const RtpWrite& packet);
  void set_retransmission(RetransmissionSettings settings);
  RetransmissionSettings retransmission() const;
  SendQueueState queue_state() const;

private:
  friend class Rtc;
  StreamTx(Rtc& rtc, std::size_t index) : rtc_(&rtc), index_(index) {}
  Rtc* rtc_;
  std::size_t index_;
};

class StreamRx {
public:
  const Mid& mid() const;
  const std::optional<Rid>& rid() const;
  // Asks the sender for a keyframe with the next RTCP this side sends.
  void request_keyframe(events::KeyframeRequestKind kind);

private:
  friend class Rtc;
  StreamRx(Rtc& rtc, std::size_t index) : rtc_(&rtc), index_(index) {}
  Rtc* rtc_;
  std::size_t index_;
};

// ---- Data channels ------------------------------------------------------------------------------------

class Channel {
public:
  ChannelId id() const { return id_; }
  const std::string& label() const;
  // One message; false when it cannot be sent now (not open, or the send buffer is full).
  std::expected<bool, RtcError> write(bool binary, std::span<const std::uint8_t> data);
  void close();

private:
  friend class Rtc;
  Channel(Rtc& rtc, ChannelId id) : rtc_(&rtc), id_(id) {}
  Rtc* rtc_;
  ChannelId id_;
};

// ---- The change of the session description -----------------------------------------------------------

// Made by Rtc::sdp_api(); refers to its Rtc and must not outlive it.
class SdpApi {
public:
  Mid add_media(MediaKind kind, Direction direction, std::optional<SimulcastSend> simulcast = std::nullopt);
  ChannelId add_channel(DataChannelConfig config);
  bool has_changes() const { return change_.has_changes(); }
  // The offer and the pending offer; nothing when no new description is needed (only data channels
  // on a connection that already has them: they open in band).
  std::optional<std::pair<SdpOffer, SdpPendingOffer>> apply();

private:
  friend class Rtc;
  SdpApi(Rtc& rtc, SdpChange change) : rtc_(&rtc), change_(std::move(change)) {}
  Rtc* rtc_;
  SdpChange change_;
};

// ---- The connection -----------------------------------------------------------------------------------

class Rtc {
public:
  // Fresh DTLS certificate and ICE credentials.
  static std::expected<Rtc, RtcError> create(PeerConfig config, core::Instant now);

  Rtc(Rtc&&) noexcept;
  Rtc& operator=(Rtc&&) noexcept;
  ~Rtc();

  // Local candidates go into every description this side writes (no trickle of our own).
  std::expected<void, RtcError> add_local_candidate(const ice::Candidate& candidate);
  // A trickled remote candidate; kept until the remote description is known.
  std::expected<void, RtcError> add_remote_candidate(const ice::Candidate& candidate);
  // One "candidate:..." line, with or without a leading "a=".
  static std::expected<ice::Candidate, RtcError> parse_candidate(std::string_view line);

  SdpApi sdp_api();
  std::expected<SdpAnswer, RtcError> accept_offer(const SdpOffer& offer);
  std::expected<void, RtcError> accept_answer(SdpPendingOffer pending, const SdpAnswer& answer);

  // Whether a received datagram belongs to this connection.
  bool accepts(const SocketAddress& source, const SocketAddress& destination,
               std::span<const std::uint8_t> contents) const;
  std::expected<void, RtcError> handle_receive(core::Instant now, const SocketAddress& source,
                                               const SocketAddress& destination,
                                               std::span<const std::uint8_t> contents);
  std::expected<void, RtcError> handle_timeout(core::Instant now);
  std::expected<Output, RtcError> poll_output();

  bool is_alive() const;
  void disconnect();

  // Negotiated payload entries of every media line (first line first), RTX folded into `resend`.
  std::vector<PayloadParams> payload_table() const;
  std::optional<PayloadParams> codec_params(std::uint8_t pt) const;
  const Negotiation& negotiation() const { return negotiation_; }
  const ice::Credentials& local_credentials() const;
  const Fingerprint& local_fingerprint() const;
  IceState ice_state() const { return ice_.state(); }

  std::optional<Channel> channel(ChannelId id);
  std::optional<StreamTx> stream_tx(std::string_view mid, std::optional<std::string_view> rid = std::nullopt);
  std::optional<StreamRx> stream_rx(std::string_view mid, std::optional<std::string_view> rid = std::nullopt);

private:
  friend class SdpApi;
  friend class Channel;
  friend class StreamTx;
  friend class StreamRx;

  struct ChannelEntry {
    ChannelId id = 0;
    DataChannelConfig config;
    std::optional<std::uint16_t> stream;  // SCTP stream, once asked for or opened by the remote
    bool open = false;
  };

  Rtc(PeerConfig config, std::shared_ptr<const DtlsCertificate> certificate, ice::Credentials credentials,
      core::Instant now);
  void offered();
  void remote_described(const std::vector<Mid>& added, const std::vector<Mid>& changed);
  void start_secure(core::Instant now);
  void sync_channels();
  void drain(core::Instant now);
  void die(std::string reason);
  ChannelEntry* channel_by_stream(std::uint16_t stream);
  ChannelEntry* channel_entry(ChannelId id);
  std::optional<core::Instant> next_timeout() const;

  PeerConfig config_;
  std::shared_ptr<const DtlsCertificate> certificate_;
  Negotiation negotiation_;
  ice::IceAgent ice_;
  std::unique_ptr<SecureTransport> secure_;
  std::unique_ptr<facade::MediaPath> media_;
  std::optional<std::pair<SocketAddress, SocketAddress>> route_;
  std::vector<std::vector<std::uint8_t>> early_dtls_;  // DTLS that came before a pair was selected
  std::vector<ice::Candidate> early_remote_;           // trickled before the remote description
  std::vector<ChannelEntry> channels_;
  ChannelId next_remote_channel_ = 0x8000;
  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
  std::uint64_t bytes_sent_ = 0, bytes_received_ = 0;
  std::optional<core::Instant> next_stats_;
  core::Instant now_;
  bool connected_ = false;
  bool alive_ = true;
};

}  // namespace tavimo::rtc
