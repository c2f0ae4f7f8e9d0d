#pragma once
// The one clock of a watch leg's two receive pipelines, so audio and video share a timeline.
#include <cstdint>

typedef struct _GstClock GstClock;

namespace tavimo::decode {

class LegClock {
public:
  // The system clock, base time = its time now; jitter 20 ms in low latency, else 200 ms.
  explicit LegClock(bool low_latency);
  // Any clock (tests hand in a GstTestClock); takes a reference of its own.
  LegClock(GstClock* clock, bool low_latency);
  ~LegClock();
  LegClock(const LegClock& other);
  LegClock& operator=(const LegClock& other);

  GstClock* clock() const { return clock_; }
  std::uint64_t base_time() const { return base_time_; }
  bool low_latency() const { return low_latency_; }

  // clock time - base time, 0 when the clock reads earlier.
  std::uint64_t running_time_now() const;

  std::uint32_t jitter_ms = 200;

private:
  GstClock* clock_ = nullptr;
  std::uint64_t base_time_ = 0;
  bool low_latency_ = false;
};

}  // namespace tavimo::decode
