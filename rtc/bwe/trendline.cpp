/*
 * Turns pairs of send and arrival times into a verdict on the path's queues. on_packet gathers
 * packets into groups by send time; when a group closes, on_group_delta adds its delay change to a
 * smoothed curve and fits a line to it, and detect compares the slope with a threshold that
 * adapts. The state carries over from call to call, so the order of packets matters.
 */
#include "rtc/bwe/trendline.hpp"

#include <algorithm>
#include <cmath>

namespace tavimo::rtc {
namespace {
constexpr auto kBurst = std::chrono::milliseconds(5);
constexpr std::size_t kWindow = 20;
constexpr double kSmoothing = 0.9, kGain = 4.0;
constexpr double kUp = 0.0087, kDown = 0.039;
constexpr double kOveruseTimeMs = 10;

double ms(core::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

void TrendlineDetector::on_packet(core::Instant sent, core::Instant arrived, std::size_t size) {
  if (!first_arrival_) first_arrival_ = arrived;
  if (current_ && sent < current_->first_sent) return;  // reordered into an older group
  if (!current_ || sent - current_->first_sent > kBurst) {
    if (current_) {
      // A delta needs two closed groups, so the first one is computed when a third group opens.
      if (previous_) {
        on_group_delta(ms(current_->last_sent - previous_->last_sent), ms(current_->last_arrived - previous_->last_arrived),
                       ms(current_->last_arrived - *first_arrival_));
      }
      previous_ = current_;
    }
    current_ = Group{sent, sent, arrived, size};
    return;
  }
  current_->last_sent = std::max(current_->last_sent, sent);
  current_->last_arrived = std::max(current_->last_arrived, arrived);
  current_->size += size;
}

void TrendlineDetector::on_group_delta(double send_delta_ms, double arrival_delta_ms, double arrival_ms) {
  const double delta = arrival_delta_ms - send_delta_ms;
  accumulated_ms_ += delta;
  smoothed_ms_ = kSmoothing * smoothed_ms_ + (1 - kSmoothing) * accumulated_ms_;
  window_.emplace_back(arrival_ms, smoothed_ms_);
  if (window_.size() > kWindow) window_.pop_front();
  double trend = previous_trend_;
  // Until 20 deltas are in, the trend stays at its initial 0, which detect reads as Normal.
  if (window_.size() == kWindow) {
    // Least-squares slope of smoothed delay over arrival time.
    double mx = 0, my = 0;
    for (const auto& [x, y] : window_) {
      mx += x;
      my += y;
    }
    mx /= double(window_.size());
    my /= double(window_.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : window_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den != 0) trend = num / den;
  }
  detect(trend, send_delta_ms, arrival_ms);
}

void TrendlineDetector::detect(double trend, double send_delta_ms, double now_ms) {
  // With a full window the factor is 20 * 4 = 80, so at the starting threshold of 12.5 a slope
  // above about 0.156 points to overuse.
  const double modified = std::min<double>(double(window_.size()), 60.0) * trend * kGain;
  if (modified > threshold_ms_) {
    overuse_ms_ += send_delta_ms;
    ++overuse_count_;
    // One steep group is not enough: it takes more than 10 ms of send time, two groups and a slope
    // that is not falling. Until then the earlier state stands.
    if (overuse_ms_ > kOveruseTimeMs && overuse_count_ > 1 && trend >= previous_trend_) {
      overuse_ms_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::Overusing;
    }
  } else if (modified < -threshold_ms_) {
    overuse_ms_ = 0;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Underusing;
  } else {
    overuse_ms_ = 0;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Normal;
  }
  previous_trend_ = trend;
  // Adaptive threshold: follows the trend slowly upwards, faster downwards; big spikes are ignored.
  if (last_update_ms_ && std::abs(modified) < threshold_ms_ + 15) {
    const double k = std::abs(modified) < threshold_ms_ ? kDown : kUp;
    const double dt = std::min(now_ms - *last_update_ms_, 100.0);
    // With modified at 0 and 10 ms passed, 12.5 drops by 0.039 * 12.5 * 10 = 4.875 to 7.625.
    threshold_ms_ += k * (std::abs(modified) - threshold_ms_) * dt;
    threshold_ms_ = std::clamp(threshold_ms_, 6.0, 600.0);
  }
  last_update_ms_ = now_ms;
}

}  // namespace tavimo::rtc
