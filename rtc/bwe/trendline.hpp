#pragma once
// Delay-based overuse detection in the spirit of GCC (draft-ietf-rmcat-gcc-02): packets are grouped by
// send time into bursts, the one-way delay variation between groups is accumulated and smoothed, and
// the slope of its trend over a window is compared with an adaptive threshold.
#include <cstdint>
#include <deque>
#include <optional>

#include "core/clock.hpp"

namespace tavimo::rtc {

enum class BandwidthUsage : std::uint8_t { Normal, Underusing, Overusing };

class TrendlineDetector {
public:
  // One acknowledged packet, in send order.
  void on_packet(core::Instant sent, core::Instant arrived, std::size_t size);
  BandwidthUsage state() const { return state_; }

private:
  struct Group {
    core::Instant first_sent, last_sent, last_arrived;
    std::size_t size = 0;
  };
  void on_group_delta(double send_delta_ms, double arrival_delta_ms, double arrival_ms);
  void detect(double trend, double send_delta_ms, double now_ms);

  std::optional<Group> current_, previous_;
  std::optional<core::Instant> first_arrival_;
  double accumulated_ms_ = 0, smoothed_ms_ = 0;
  std::deque<std::pair<double, double>> window_;  // (arrival ms, smoothed delay ms)
  double threshold_ms_ = 12.5;
  std::optional<double> last_update_ms_;
  double overuse_ms_ = 0;
  int overuse_count_ = 0;
  double previous_trend_ = 0;
  BandwidthUsage state_ = BandwidthUsage::Normal;
};

}  // namespace tavimo::rtc
