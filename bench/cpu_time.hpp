#pragma once
// CPU time of this thread (or of the process): on a busy machine the wall time mostly measures the wait for
// a core.
#include <time.h>

namespace tavimo::bench {

inline double cpu_seconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double cpu_ms(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) { return cpu_seconds(clock) * 1e3; }

}  // namespace tavimo::bench
