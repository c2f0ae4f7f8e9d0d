#include "rtc/bwe/rate_control.hpp"

#include <algorithm>
#include <cmath>

namespace tavimo::rtc {
namespace {
constexpr double kMinBps = 30'000, kMaxBps = 100'000'000;
double secs(core::Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

double AimdRateControl::update(BandwidthUsage usage, std::optional<double> acked_bps, core::Instant now,
                               bool starting) {
  const double dt = last_ ? std::min(secs(now - *last_), 1.0) : 0.0;
  last_ = now;
  switch (usage) {
    case BandwidthUsage::Overusing:
      // Once per round of feedback that shows it: back off below what actually got through.
      if (!last_decrease_ || now - *last_decrease_ >= std::chrono::milliseconds(200)) {
        const double base = acked_bps ? *acked_bps : rate_bps_;
        rate_bps_ = std::min(rate_bps_, 0.85 * base);
        last_decrease_ = now;
      }
      break;
    case BandwidthUsage::Underusing:
      break;  // hold: queues are draining
    case BandwidthUsage::Normal:
      rate_bps_ *= std::pow(starting ? 2.0 : 1.08, dt);
      // Never run far ahead of what the path has shown it carries.
      if (acked_bps) rate_bps_ = std::min(rate_bps_, 1.5 * *acked_bps + 10'000);
      break;
  }
  rate_bps_ = std::clamp(rate_bps_, kMinBps, kMaxBps);
  return rate_bps_;
}

double LossBasedControl::update(double loss, std::optional<double> acked_bps, core::Instant now, bool starting) {
  if (last_change_ && now - *last_change_ < std::chrono::milliseconds(300)) return rate_bps_;
  if (loss > 0.10) {
    rate_bps_ *= 1 - 0.5 * loss;
    last_change_ = now;
  } else if (loss < 0.02) {
    // Without loss the path carries at least what the receiver got: climb back to it at once.
    const double step = starting ? 1.25 : 1.05;
    rate_bps_ = std::max(rate_bps_ * step, acked_bps ? *acked_bps * step : 0.0);
    if (acked_bps) rate_bps_ = std::min(rate_bps_, 1.5 * *acked_bps + 10'000);
    last_change_ = now;
  }
  rate_bps_ = std::clamp(rate_bps_, kMinBps, kMaxBps);
  return rate_bps_;
}

}  // namespace tavimo::rtc
