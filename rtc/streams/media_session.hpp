#pragma once
// The media half of one peer connection, sans-I/O: RTP and RTCP in and out of the negotiated media lines.
//
//   MediaSession media(MediaSessionConfig::from(peer_config), now, wall_now);
//   media.set_media(negotiation.media(), rtcp_rsize);        // after every accepted offer or answer
//   media.write_rtp(mid, rid, RtpWrite{...}, now);          // program -> send stream queue
//   media.handle_rtp(unprotected_rtp, now);                  // SecureTransport RtpReceived
//   media.handle_rtcp(unprotected_rtcp, now);                // SecureTransport RtcpReceived
//   media.handle_timeout(now);                               // at next_timeout()
//   while (auto p = media.poll_packet(now))                  // -> SecureTransport::send_rtp / send_rtcp
//     p->rtcp ? transport.send_rtcp(p->bytes) : transport.send_rtp(p->bytes);
//   while (auto e = media.poll_event()) ...                  // MediaEvent: received RTP, keyframe request,
//                                                            // egress bitrate estimate, egress/ingress stats
//   media.send_stream(mid, rid)->set_retransmission({4096, 3s, 0.3});
//   media.send_stream(mid, rid)->send_queue_state();         // queued bytes, oldest unsent instant
//   media.request_keyframe(mid, std::nullopt, KeyframeKind::Pli);
//   media.rtt();                                             // newest round trip from SR/RR
//
// Send streams exist per (mid, rid) of every line we send on; receive streams are found by SSRC, or by
// the mid and rid header extensions, and RTX packets are folded back into the stream they repair.
// Gaps are NACKed (where the payload negotiated NACK), NACKs are answered from the history with RTX,
// capped by the stream's retransmission settings. Sender and receiver reports go out once a second
// and give the round trip; transport-wide feedback is sent every 100 ms and drives the send-side
// estimate; REMB is passed on as it comes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/ring_queue.hpp"
#include "rtc/bwe/send_side_estimator.hpp"
#include "rtc/change/negotiation.hpp"
#include "rtc/config.hpp"
#include "rtc/rtcp/compound.hpp"
#include "rtc/streams/receive_stream.hpp"
#include "rtc/streams/send_stream.hpp"

namespace tavimo::rtc {

struct MediaSessionConfig {
  ExtensionMap extensions = ExtensionMap::standard();  // until a negotiated map is known
  std::optional<std::chrono::milliseconds> stats_interval;
  std::size_t audio_send_buffer = 50;     // history of audio send streams, packets
  std::size_t stream_packet_count = 100;  // NACK window of receive streams, packets
  RetransmissionSettings video_retransmission{};  // of new video send streams
  core::Duration report_interval = std::chrono::seconds(1);
  core::Duration feedback_interval = std::chrono::milliseconds(100);
  double start_bitrate_bps = 1'000'000;
  // Live media: a packet queued longer than this is dropped unsent (it would arrive too late to be
  // shown, and a queue that only grows delays everything after it). Nothing: no limit.
  std::optional<core::Duration> max_send_delay;

  static MediaSessionConfig from(const PeerConfig& config);
};

// A received RTP packet of a receive stream.
struct MediaRtpPacket {
  std::string mid;
  std::optional<std::string> rid;
  std::uint32_t ssrc = 0;  // of the media stream (also for a repair that came over RTX)
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint64_t extended_sequence = 0;
  std::uint32_t timestamp = 0;
  std::optional<AbsCaptureTime> abs_capture_time;
  std::optional<SenderClock> sender_clock;
  bool repaired = false;  // arrived as a retransmission
  core::Instant arrival{};
  std::vector<std::uint8_t> payload;
};

// The remote asked for a keyframe on one of our send streams.
struct KeyframeRequest {
  std::string mid;
  std::optional<std::string> rid;
  KeyframeKind kind = KeyframeKind::Pli;
};

enum class EstimateKind : std::uint8_t { Remb, TransportCc };
struct EgressBitrateEstimate {
  EstimateKind kind = EstimateKind::TransportCc;
  double bitrate_bps = 0;
};

struct MediaEgressStats {
  std::string mid;
  std::optional<std::string> rid;
  std::uint32_t ssrc = 0;
  std::uint64_t packets = 0, bytes = 0, rtx_packets = 0, rtx_bytes = 0;  // totals
  std::uint64_t nacks = 0, plis = 0, firs = 0;                            // received, totals
  std::optional<core::Duration> rtt;
  std::optional<float> loss;  // fraction, from the remote's last report
  core::Instant at{};
};

struct MediaIngressStats {
  std::string mid;
  std::optional<std::string> rid;
  std::uint32_t ssrc = 0;
  std::uint64_t packets = 0, bytes = 0, rtx_packets = 0;  // totals
  std::uint64_t nacks = 0, plis = 0, firs = 0;            // sent, totals
  std::optional<float> loss;  // fraction over the last report interval
  std::int64_t lost = 0;      // total lost on the network (repairs do not count), of
  std::uint64_t expected = 0; // the total expected from the first to the highest number
  std::uint32_t jitter = 0;   // RTP clock units
  std::optional<core::Duration> rtt;
  core::Instant at{};
};

using MediaEvent = std::variant<MediaRtpPacket, KeyframeRequest, EgressBitrateEstimate, MediaEgressStats, MediaIngressStats>;

struct OutgoingMedia {
  bool rtcp = false;
  // A whole RTP packet or RTCP compound, not yet protected; RTP packets have spare capacity for the
  // SRTP trailer.
  std::vector<std::uint8_t> bytes;
};

struct MediaSessionStats {
  std::uint64_t rtp_rejected = 0, rtcp_rejected = 0, rtp_unrouted = 0;
};

class MediaSession {
public:
  MediaSession(MediaSessionConfig config, core::Instant now, core::WallTime wall_now);
  MediaSession(MediaSession&&) = default;
  MediaSession& operator=(MediaSession&&) = default;

  // Brings streams in line with the negotiated media lines; streams of lines that remain keep their state.
  void set_media(const std::vector<MediaLine>& lines, bool rtcp_rsize);

  // Queues one packet on the send stream of (mid, rid); false when there is no such stream.
  bool write_rtp(std::string_view mid, std::optional<std::string_view> rid, RtpWrite packet, core::Instant now);
  // The same on a stream of this session.
  void write_rtp(SendStream& stream, RtpWrite packet, core::Instant now);
  // Asks the remote for a keyframe on the receive stream of (mid, rid); false when there is none.
  bool request_keyframe(std::string_view mid, std::optional<std::string_view> rid, KeyframeKind kind);
  // A receiver-estimated maximum (REMB) for the stream's sender, sent with the next RTCP.
  bool limit_bitrate(std::string_view mid, std::optional<std::string_view> rid, double bps);

  void handle_rtp(std::span<const std::uint8_t> packet, core::Instant now);
  void handle_rtcp(std::span<const std::uint8_t> packet, core::Instant now);
  void handle_timeout(core::Instant now);
  // Never earlier than the latest instant given to the session.
  std::optional<core::Instant> next_timeout() const;

  // RTCP first, then retransmissions, then media in the order written.
  std::optional<OutgoingMedia> poll_packet(core::Instant now);
  std::optional<MediaEvent> poll_event();

  SendStream* send_stream(std::string_view mid, std::optional<std::string_view> rid);
  ReceiveStream* receive_stream(std::string_view mid, std::optional<std::string_view> rid);
  std::vector<SendStream*> send_streams();
  std::vector<ReceiveStream*> receive_streams();

  std::optional<core::Duration> rtt() const { return rtt_; }
  double bitrate_estimate() const { return bwe_.estimate(); }
  const MediaSessionStats& stats() const { return stats_; }
  const ExtensionMap& extensions() const { return extensions_; }

private:
  struct LineInfo {
    std::string mid;
    sdp::MediaKind kind;
    bool receives = false, nack = false, pli = false, fir = false, transport_cc = false;
    std::vector<std::uint8_t> pts;  // media and RTX payload types of the line
    std::vector<std::string> recv_rids;
  };

  void service(core::Instant now);
  void send_feedback(std::vector<RtcpPacket> feedback);
  void send_reports(core::Instant now, std::vector<RtcpPacket> feedback);
  // Drops the queued packets older than the send delay allows, oldest first.
  void drop_stale(core::Instant now);
  void emit_stats(core::Instant now);
  void build_transport_feedback(core::Instant now, std::vector<RtcpPacket>& out);
  void on_report_block(const ReportBlock& block, core::Instant now);
  void on_nack(const Nack& nack, core::Instant now);
  SendStream* send_by_ssrc(std::uint32_t ssrc);
  const LineInfo* line(std::string_view mid) const;
  const LineInfo* line_of_pt(std::uint8_t pt) const;
  ReceiveStream* route(const RtpPacketView& view, bool& repair);
  std::uint32_t new_ssrc();
  std::uint64_t ntp_of(core::Instant t) const;
  core::WallTime wall_of_ntp(std::uint64_t ntp) const;
  std::uint32_t clock_rate(std::uint8_t pt) const;

  MediaSessionConfig config_;
  core::Instant start_;
  core::WallTime wall_start_;
  std::mt19937 rng_;
  std::string cname_;
  std::uint32_t feedback_ssrc_;
  bool rsize_ = false;
  ExtensionMap extensions_;
  std::vector<LineInfo> lines_;
  std::unordered_map<std::uint8_t, std::uint32_t> clock_rates_;
  std::unordered_map<std::uint8_t, std::uint8_t> rtx_apt_;  // RTX payload type -> media payload type

  std::vector<std::unique_ptr<SendStream>> send_;
  std::vector<std::unique_ptr<ReceiveStream>> recv_;
  std::unordered_map<std::uint32_t, ReceiveStream*> by_ssrc_, by_rtx_ssrc_;
  std::deque<SendStream*> order_;  // one entry per queued media packet
  std::deque<std::vector<std::uint8_t>> rtx_out_, rtcp_out_;
  core::RingQueue<MediaEvent> events_;

  std::uint64_t transport_seq_ = 0;
  SendSideEstimator bwe_;
  std::optional<double> last_estimate_;
  std::optional<double> remb_bps_;  // the receiver's last maximum
  std::optional<core::Instant> last_estimate_at_;

  SequenceExtender twcc_in_ext_;
  std::vector<std::pair<std::uint64_t, core::Instant>> twcc_arrivals_;
  std::optional<std::uint64_t> twcc_next_base_;
  std::uint32_t twcc_media_ssrc_ = 0;
  std::uint8_t twcc_count_ = 0;

  core::Instant now_;  // the latest instant any input carried
  core::Instant next_report_, next_feedback_;
  std::optional<core::Instant> next_stats_;
  std::optional<core::Duration> rtt_;
  MediaSessionStats stats_;
};

}  // namespace tavimo::rtc
