/*
 * Wraps a block of interleaved stereo floats in a GStreamer buffer, stamps it with running time
 * and hands it to an appsrc. The feed holds its own references, so the appsrc and clock outlive
 * the threads that push.
 */
#include "app/audio_mixer/capture_feed.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>
#include <utility>

namespace tavimo::audio_mixer {

std::uint64_t feed_duration_ns(std::size_t stereo_samples) {
  // 960 samples are 480 frames, which gives 10,000,000 ns.
  return static_cast<std::uint64_t>(stereo_samples / 2) * 1'000'000'000ull / 48000ull;
}

std::uint64_t feed_pts(std::uint64_t clock_time, std::uint64_t base_time, std::uint64_t duration) {
  const std::uint64_t running = clock_time > base_time ? clock_time - base_time : 0;
  // The clock is read once the block is complete, so its start lies one duration back; both
  // differences stop at 0 because unsigned values would wrap.
  return running > duration ? running - duration : 0;
}

CaptureFeed::CaptureFeed(GstElement* appsrc, GstClock* clock, std::uint64_t base_time)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))), clock_(GST_CLOCK(gst_object_ref(clock))), base_time_(base_time) {}

CaptureFeed::CaptureFeed(CaptureFeed&& other) noexcept
    : appsrc_(std::exchange(other.appsrc_, nullptr)), clock_(std::exchange(other.clock_, nullptr)),
      base_time_(other.base_time_) {}

CaptureFeed::~CaptureFeed() {
  if (appsrc_) gst_object_unref(appsrc_);
  if (clock_) gst_object_unref(clock_);
}

bool push_to_feed(const CaptureFeed& feed, std::span<const float> stereo) {
  if (!feed.appsrc()) return false;
  const std::size_t bytes = stereo.size() * sizeof(float);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  if (!buffer) return false;
  if (bytes > 0) gst_buffer_fill(buffer, 0, stereo.data(), bytes);
  const std::uint64_t duration = feed_duration_ns(stereo.size());
  GST_BUFFER_PTS(buffer) = feed_pts(gst_clock_get_time(feed.clock()), feed.base_time(), duration);
  GST_BUFFER_DURATION(buffer) = duration;
  // The push takes ownership of the buffer even when it fails, so there is no unref here.
  return gst_app_src_push_buffer(GST_APP_SRC(feed.appsrc()), buffer) == GST_FLOW_OK;
}

}  // namespace tavimo::audio_mixer
