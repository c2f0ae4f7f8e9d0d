#pragma once
// One WebRTC peer connection, sans-I/O: ICE, DTLS-SRTP, SCTP data channels and RTP-mode media behind a
// single object. Received datagrams (source, destination, bytes) and timer instants go in; datagrams to
// send, events and the next timeout come out of poll_output, which is called until it yields a timeout.
// Nothing here touches a socket, a thread or a clock.
#include <cstdint>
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
#include "core/ring_queue.hpp"
#include "rtc/change/negotiation.hpp"
#include "rtc/config.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/net/address.hpp"
#include "rtc/streams/media_session.hpp"

namespace tavimo::rtc {

class SecureTransport;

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
  std::optional<core::Duration> rtt;  // newest media round trip from sender and receiver reports
};
// The connection is over (ICE failed, DTLS failed or the peer closed it).
struct Closed {
  std::string reason;
};

}  // namespace events

// Media events are those of the media session: MediaRtpPacket (received RTP), KeyframeRequest,
// EgressBitrateEstimate, MediaEgressStats and MediaIngressStats.
using Event = std::variant<events::Connected, events::IceConnectionStateChange, events::MediaAdded, events::MediaChanged,
                           events::ChannelOpen, events::ChannelData, events::ChannelClose, events::PeerStats,
                           MediaEgressStats, MediaIngressStats, EgressBitrateEstimate, KeyframeRequest, MediaRtpPacket,
                           events::Closed>;

struct Timeout {
  core::Instant at;
};
using Output = std::variant<Transmit, Timeout, Event>;

// ---- Streams ------------------------------------------------------------------------------------------
// Stream and channel handles are taken for one use: they refer to their Rtc (and a stream of it, which a
// later description may remove) and must not be kept across a move of the Rtc or a new description.

class Rtc;

class StreamTx {
public:
  const Mid& mid() const;
  const std::optional<Rid>& rid() const;
  std::uint32_t ssrc() const;
  std::optional<std::uint32_t> rtx_ssrc() const;
  // Queues one packet; it goes out with the next poll_output. Fails before SRTP is keyed and for a
  // payload type the stream's line did not negotiate.
  std::expected<void, RtcError> write_rtp(RtpWrite packet);
  void set_retransmission(RetransmissionSettings settings);
  RetransmissionSettings retransmission() const;
  SendQueueState queue_state() const;
  const SendCounters& counters() const;
  // Whether the line negotiated NACK; audio writers take their retransmittable mark from it.
  bool nack_enabled() const;

private:
  friend class Rtc;
  StreamTx(Rtc& rtc, SendStream& stream) : rtc_(&rtc), stream_(&stream) {}
  Rtc* rtc_;
  SendStream* stream_;
};

class StreamRx {
public:
  const Mid& mid() const;
  const std::optional<Rid>& rid() const;
  // Asks the sender for a keyframe with the next RTCP this side sends.
  void request_keyframe(KeyframeKind kind);
  // Tells the sender the most it may send (REMB) with the next RTCP this side sends.
  void limit_bitrate(double bps);
  const ReceiveCounters& counters() const;

private:
  friend class Rtc;
  StreamRx(Rtc& rtc, ReceiveStream& stream) : rtc_(&rtc), stream_(&stream) {}
  Rtc* rtc_;
  ReceiveStream* stream_;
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
  // Fresh DTLS certificate and ICE credentials. `wall_now` is the wall-clock time at `now` (RTCP's NTP
  // times are reckoned from it); without it the system's is taken.
  static std::expected<Rtc, RtcError> create(PeerConfig config, core::Instant now);
  static std::expected<Rtc, RtcError> create(PeerConfig config, core::Instant now, core::WallTime wall_now);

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
  // The stream of the line without rid, or else (simulcast received by rid) the one that received last.
  std::optional<StreamRx> current_stream_rx(std::string_view mid);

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
      core::Instant now, core::WallTime wall_now);
  void offered();
  void remote_described(const std::vector<Mid>& added, const std::vector<Mid>& changed, bool rsize);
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
  MediaSession media_;
  std::optional<std::pair<SocketAddress, SocketAddress>> route_;
  std::vector<std::vector<std::uint8_t>> early_dtls_;  // DTLS that came before a pair was selected
  std::vector<ice::Candidate> early_remote_;           // trickled before the remote description
  std::vector<ChannelEntry> channels_;
  ChannelId next_remote_channel_ = 0x8000;
  core::RingQueue<Transmit> transmits_;
  core::RingQueue<Event> events_;
  std::uint64_t bytes_sent_ = 0, bytes_received_ = 0;
  std::optional<core::Instant> next_stats_;
  // What poll_output reports once the queues are empty; every change of state goes through drain,
  // which clears it.
  std::optional<core::Instant> timeout_;
  core::Instant now_;
  bool connected_ = false;
  bool alive_ = true;
};

}  // namespace tavimo::rtc
