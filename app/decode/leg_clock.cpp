/*
 * Ties a GStreamer clock to the base time read from it once, at construction, and measures running
 * time from there. Each object owns one reference to the clock, taken on construction or
 * assignment and dropped in the destructor.
 */
#include "app/decode/leg_clock.hpp"

#include <gst/gst.h>

#include <cstdlib>

namespace tavimo::decode {
namespace {

std::uint64_t clock_time(GstClock* clock) {
  GstClockTime t = gst_clock_get_time(clock);
  // A clock without time is a programming error, not a runtime condition.
  if (!GST_CLOCK_TIME_IS_VALID(t)) std::abort();
  return t;
}

}  // namespace

LegClock::LegClock(bool low_latency) : LegClock(gst_system_clock_obtain(), low_latency) {
  gst_object_unref(clock_);  // obtain gave us a reference; the delegated constructor took another
}

LegClock::LegClock(GstClock* clock, bool low_latency)
    : jitter_ms(low_latency ? 20 : 200),
      clock_(static_cast<GstClock*>(gst_object_ref(clock))),
      base_time_(clock_time(clock)),
      low_latency_(low_latency) {}

LegClock::~LegClock() {
  if (clock_) gst_object_unref(clock_);
}

// The base time is copied and not read again, since a new reading would shift the copy's timeline.
// `jitter_ms` is public, so a value changed after construction carries over as well.
LegClock::LegClock(const LegClock& other)
    : jitter_ms(other.jitter_ms),
      clock_(static_cast<GstClock*>(gst_object_ref(other.clock_))),
      base_time_(other.base_time_),
      low_latency_(other.low_latency_) {}

LegClock& LegClock::operator=(const LegClock& other) {
  if (this == &other) return *this;
  GstClock* old = clock_;
  clock_ = static_cast<GstClock*>(gst_object_ref(other.clock_));
  if (old) gst_object_unref(old);
  base_time_ = other.base_time_;
  low_latency_ = other.low_latency_;
  jitter_ms = other.jitter_ms;
  return *this;
}

std::uint64_t LegClock::running_time_now() const {
  std::uint64_t now = clock_time(clock_);
  // Times are unsigned nanoseconds: base 5,000,000,000 and now 5,020,000,000 give 20,000,000, or
  // 20 ms. An earlier reading would wrap to a huge number without the test.
  return now > base_time_ ? now - base_time_ : 0;
}

}  // namespace tavimo::decode
