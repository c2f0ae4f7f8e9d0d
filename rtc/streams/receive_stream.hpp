#pragma once
// One incoming RTP stream: its SSRC (and the RTX SSRC repairing it) tied to a mid and rid, the register
// of missing sequence numbers that NACKs are made from, reception statistics for receiver reports, and
// the sender's clock from its last sender report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "rtc/rtcp/rr.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "rtc/sdp/sdp.hpp"

namespace tavimo::rtc {

enum class KeyframeKind : std::uint8_t { Pli, Fir };

// The sender's mapping of RTP time to wall-clock time, from its last sender report.
struct SenderClock {
  core::WallTime wall{};
  std::uint32_t rtp_time = 0;
  std::uint32_t clock_rate = 0;
  bool operator==(const SenderClock&) const = default;
};

struct ReceiveCounters {
  std::uint64_t packets = 0, bytes = 0;  // distinct media packets, payload bytes
  std::uint64_t rtx_packets = 0;         // repairs that filled a gap
  std::uint64_t duplicates = 0;
  std::uint64_t nacks = 0, plis = 0, firs = 0;  // feedback packets sent
  std::uint64_t nacked_packets = 0;             // sequence numbers asked for, retries included
};

// Missing sequence numbers within a window behind the highest one received.
class NackRegister {
public:
  explicit NackRegister(std::size_t window = 4096) : window_(window < 100 ? 100 : window), seen_(window_, kNone) {}

  // Records an arrival; false when it was already received (a duplicate).
  bool received(std::uint64_t seq, core::Instant now);
  bool has(std::uint64_t seq) const { return seen_[seq % window_] == seq; }
  // Numbers due for a (re)request at `now`, marking them asked; `retry` is the wait between requests.
  std::vector<std::uint64_t> due(core::Instant now, core::Duration retry);
  std::optional<core::Instant> next_due(core::Duration retry) const;
  std::size_t missing() const { return missing_.size(); }

  static constexpr int kMaxRequests = 15;
  static constexpr std::uint64_t kMaxGap = 1000;

private:
  static constexpr std::uint64_t kNone = ~std::uint64_t(0);
  struct Missing {
    std::optional<core::Instant> asked;
    int requests = 0;
  };
  std::size_t window_;
  std::vector<std::uint64_t> seen_;
  std::optional<std::uint64_t> highest_;
  std::map<std::uint64_t, Missing> missing_;
};

class ReceiveStream {
public:
  ReceiveStream(std::string mid, std::optional<std::string> rid, sdp::MediaKind kind, std::uint32_t ssrc, std::size_t window)
      : mid_(std::move(mid)), rid_(std::move(rid)), kind_(kind), ssrc_(ssrc), nack_(window) {}

  const std::string& mid() const { return mid_; }
  const std::optional<std::string>& rid() const { return rid_; }
  sdp::MediaKind kind() const { return kind_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::optional<std::uint32_t> rtx_ssrc() const { return rtx_ssrc_; }

  const ReceiveCounters& counters() const { return counters_; }
  std::optional<SenderClock> sender_clock() const { return sender_clock_; }
  std::uint32_t jitter() const { return std::uint32_t(jitter_); }
  std::optional<float> loss() const { return loss_; }  // fraction lost over the last report interval
  std::int64_t cumulative_lost() const;
  std::uint64_t expected_packets() const;  // from the first to the highest number seen
  std::size_t missing() const { return nack_.missing(); }
  std::optional<core::Instant> last_arrival() const { return last_arrival_; }  // of a new packet

  // Asks the sender for a keyframe with the next RTCP.
  void request_keyframe(KeyframeKind kind) { pending_keyframe_ = kind; }
  std::optional<KeyframeKind> pending_keyframe() const { return pending_keyframe_; }
  // Tells the sender the most it may send (REMB) with the next RTCP.
  void limit_bitrate(double bps) { pending_remb_ = bps; }

private:
  friend class MediaSession;

  // Accounting of a distinct arrival; returns false for a duplicate.
  bool on_packet(std::uint64_t seq, std::uint32_t rtp_time, std::uint32_t clock_rate, std::size_t payload, core::Instant now,
                 bool repair);
  ReportBlock report_block(core::Instant now);

  std::string mid_;
  std::optional<std::string> rid_;
  sdp::MediaKind kind_;
  std::uint32_t ssrc_;
  std::optional<std::uint32_t> rtx_ssrc_;
  SequenceExtender ext_;
  NackRegister nack_;
  ReceiveCounters counters_;
  std::optional<std::uint64_t> base_seq_;
  std::uint64_t expected_prior_ = 0, received_prior_ = 0;
  double jitter_ = 0;
  std::optional<std::int64_t> last_transit_;
  std::optional<SenderClock> sender_clock_;
  std::optional<std::pair<std::uint32_t, core::Instant>> last_sr_;  // NTP middle 32 bits, arrival
  std::optional<float> loss_;
  std::optional<core::Instant> last_arrival_;
  std::optional<KeyframeKind> pending_keyframe_;
  std::optional<double> pending_remb_;
  std::uint8_t fir_seq_ = 0;
  std::optional<std::uint8_t> last_payload_type_;
};

}  // namespace tavimo::rtc
