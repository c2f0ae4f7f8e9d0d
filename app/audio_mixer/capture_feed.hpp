#pragma once
// Where a capture thread's stereo blocks go: the mixer input's appsrc "feed", timestamped on the mixer
// pipeline's clock so that each block ends at the instant it was captured.
#include <cstddef>
#include <cstdint>
#include <span>

struct _GstElement;
struct _GstClock;

namespace tavimo::audio_mixer {

// (frames) x 1e9 / 48000 ns for a block of `stereo_samples` samples, multiplied first, truncated.
std::uint64_t feed_duration_ns(std::size_t stereo_samples);
// The clock's time less the base time (0 when negative), less the duration (0 when negative).
std::uint64_t feed_pts(std::uint64_t clock_time, std::uint64_t base_time, std::uint64_t duration);

class CaptureFeed {
public:
  // Takes a reference to each.
  CaptureFeed(_GstElement* appsrc, _GstClock* clock, std::uint64_t base_time);
  ~CaptureFeed();
  CaptureFeed(CaptureFeed&& other) noexcept;
  CaptureFeed& operator=(CaptureFeed&&) = delete;
  CaptureFeed(const CaptureFeed&) = delete;
  CaptureFeed& operator=(const CaptureFeed&) = delete;

  _GstElement* appsrc() const { return appsrc_; }
  _GstClock* clock() const { return clock_; }
  std::uint64_t base_time() const { return base_time_; }

private:
  _GstElement* appsrc_ = nullptr;
  _GstClock* clock_ = nullptr;
  std::uint64_t base_time_ = 0;
};

// One buffer of the block; true exactly when the appsrc took it.
bool push_to_feed(const CaptureFeed& feed, std::span<const float> stereo);

}  // namespace tavimo::audio_mixer
