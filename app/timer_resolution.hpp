#pragma once
// The 1 ms system timer that 120 fps pacing needs. Linux timers already have that resolution and no
// rule ignores them for hidden windows, so a request only counts here; each true result still owes one
// release, which keeps the callers balanced on every platform.
#include <cstdint>

namespace tavimo::app {

// True when the request is now held (the caller then owes one release_timer_resolution()).
bool raise_timer_resolution();
// Ends one held request; a release without a held request changes nothing.
void release_timer_resolution();
// Requests held by the process.
std::uint32_t outstanding_timer_requests();

}  // namespace tavimo::app
