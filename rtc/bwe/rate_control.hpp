#pragma once
// The rate controllers of the send-side estimate: additive-increase/multiplicative-decrease driven by
// the delay detector, and a loss-based bound driven by the loss the feedback shows.
#include <optional>

#include "core/clock.hpp"
#include "rtc/bwe/trendline.hpp"

namespace tavimo::rtc {

class AimdRateControl {
public:
  explicit AimdRateControl(double start_bps) : rate_bps_(start_bps) {}
  // Applies the detector's state; `acked_bps` is what the receiver actually got lately. While `starting`
  // (no overuse and no loss seen yet) the rate doubles per second instead of growing 8%.
  double update(BandwidthUsage usage, std::optional<double> acked_bps, core::Instant now, bool starting = false);
  double rate() const { return rate_bps_; }

private:
  double rate_bps_;
  std::optional<core::Instant> last_;
  std::optional<core::Instant> last_decrease_;
};

class LossBasedControl {
public:
  explicit LossBasedControl(double start_bps) : rate_bps_(start_bps) {}
  // While `starting` a step without loss climbs 25% instead of 5%.
  double update(double loss_fraction, std::optional<double> acked_bps, core::Instant now, bool starting = false);
  double rate() const { return rate_bps_; }

private:
  double rate_bps_;
  std::optional<core::Instant> last_change_;
};

}  // namespace tavimo::rtc
