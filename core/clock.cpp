/*
 * Provides one shared SystemClock, created on the first call.
 */
#include "core/clock.hpp"

namespace tavimo::core {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tavimo::core
