#pragma once
// The send-side bandwidth estimate from transport-wide feedback: every sent packet is remembered by its
// transport-wide number; feedback turns them into (send time, arrival time) pairs for the delay detector
// and into a loss fraction; the estimate is the lower of the delay- and the loss-based rate.
#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.hpp"
#include "rtc/bwe/rate_control.hpp"
#include "rtc/bwe/trendline.hpp"
#include "rtc/rtcp/twcc.hpp"
#include "rtc/streams/retransmission.hpp"

namespace tavimo::rtc {

class SendSideEstimator {
public:
  explicit SendSideEstimator(double start_bps = 1'000'000) : aimd_(start_bps), loss_(start_bps) {}

  void on_sent(std::uint64_t transport_seq, std::size_t size, core::Instant now);
  // Applies one feedback packet; returns the new estimate.
  double on_feedback(const TransportFeedback& fb, core::Instant now);
  double estimate() const { return std::min(aimd_.rate(), loss_.rate()); }
  std::optional<double> acked_bps() const { return acked_bps_; }

private:
  struct Sent {
    std::uint64_t seq;
    std::size_t size;
    core::Instant at;
    bool acked = false;
  };
  Sent* find(std::uint64_t seq);

  std::deque<Sent> sent_;  // ascending seq
  TrendlineDetector detector_;
  AimdRateControl aimd_;
  LossBasedControl loss_;
  std::optional<std::uint64_t> last_fb_seq_;
  // Arrivals for the acknowledged rate: (arrival, bytes) over the last 500 ms.
  std::deque<std::pair<core::Instant, std::size_t>> arrivals_;
  std::size_t arrival_bytes_ = 0;  // the sum of their bytes
  std::optional<double> acked_bps_;
  std::uint64_t lost_ = 0, total_ = 0;
  std::optional<core::Instant> loss_window_start_;
  double loss_fraction_ = 0;
  // Until the first overuse or loss the estimate climbs fast: a transmission must not spend half a
  // minute below what the path carries.
  bool starting_ = true;
};

}  // namespace tavimo::rtc
