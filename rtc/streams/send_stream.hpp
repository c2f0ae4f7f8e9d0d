#pragma once
// One outgoing RTP stream of a media line: a (mid, rid) pair with its SSRC and RTX SSRC, the queue of
// packets written but not yet sent, the retransmission history and the counters its statistics report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/ring_queue.hpp"
#include "rtc/config.hpp"
#include "rtc/sdp/sdp.hpp"
#include "rtc/streams/retransmission.hpp"

namespace tavimo::rtc {

// One RTP packet as the program writes it.
struct RtpWrite {
  std::uint8_t payload_type = 0;
  std::uint64_t seq = 0;  // the program's own extended number; the low 16 bits go on the wire
  std::uint32_t rtp_time = 0;
  bool marker = false;
  core::Instant wallclock{};                     // when the media was sampled, for sender reports
  std::optional<std::uint64_t> abs_capture_time; // NTP Q32.32, written in the abs-capture-time extension
  bool retransmittable = true;
  std::vector<std::uint8_t> payload;
};

struct SendQueueState {
  std::uint64_t queued_bytes = 0;
  std::optional<core::Instant> oldest;  // when the oldest unsent packet was written
};

struct SendCounters {
  std::uint64_t packets = 0, bytes = 0;          // media (first sends), payload bytes
  std::uint64_t rtx_packets = 0, rtx_bytes = 0;  // resends
  std::uint64_t nacks = 0, plis = 0, firs = 0;   // feedback packets received
  std::uint64_t resend_refused = 0;              // NACKed packets not resent (gone or over the cap)
  std::uint64_t stale_drops = 0;                 // queued longer than the send delay allows, never sent
};

class SendStream {
public:
  SendStream(std::string mid, std::optional<std::string> rid, sdp::MediaKind kind, std::uint32_t ssrc,
             std::optional<std::uint32_t> rtx_ssrc, RetransmissionSettings settings)
      : mid_(std::move(mid)), rid_(std::move(rid)), kind_(kind), ssrc_(ssrc), rtx_ssrc_(rtx_ssrc), settings_(settings) {}

  const std::string& mid() const { return mid_; }
  const std::optional<std::string>& rid() const { return rid_; }
  sdp::MediaKind kind() const { return kind_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::optional<std::uint32_t> rtx_ssrc() const { return rtx_ssrc_; }

  const RetransmissionSettings& retransmission() const { return settings_; }
  void set_retransmission(RetransmissionSettings settings) { settings_ = settings; }
  // Whether the negotiated payloads ask for NACK; audio writers take their retransmittable mark from it.
  bool nack_enabled() const { return nack_enabled_; }

  SendQueueState send_queue_state() const;
  const SendCounters& counters() const { return counters_; }
  std::optional<core::Duration> rtt() const { return rtt_; }
  std::optional<float> loss() const { return loss_; }  // fraction lost the remote last reported
  std::size_t history_size() const { return history_.size(); }

private:
  friend class MediaSession;
  struct Queued {
    RtpWrite packet;
    core::Instant queued_at;
  };

  std::string mid_;
  std::optional<std::string> rid_;
  sdp::MediaKind kind_;
  std::uint32_t ssrc_;
  std::optional<std::uint32_t> rtx_ssrc_;
  RetransmissionSettings settings_;
  bool nack_enabled_ = false;
  std::map<std::uint8_t, std::uint8_t> rtx_pt_;      // media payload type -> RTX payload type
  std::map<std::uint8_t, std::uint32_t> clock_rate_;  // payload type -> clock rate

  core::RingQueue<Queued> queue_;
  std::uint64_t queued_bytes_ = 0;
  RetransmissionHistory history_;
  RatioGate gate_;
  std::uint16_t rtx_seq_ = 0;
  std::optional<std::uint64_t> last_seq_;

  // For sender reports: the newest RTP time and when it was sampled.
  std::optional<std::pair<std::uint32_t, core::Instant>> last_rtp_time_;
  std::uint32_t last_clock_rate_ = 90000;
  bool sent_since_report_ = false;
  std::uint32_t sr_packets_ = 0, sr_octets_ = 0;
  std::map<std::uint32_t, core::Instant> sr_sent_;  // NTP middle 32 bits -> send instant, newest few

  SendCounters counters_;
  std::optional<core::Duration> rtt_;
  std::optional<float> loss_;
  std::optional<std::uint8_t> last_fir_seq_;
};

}  // namespace tavimo::rtc
