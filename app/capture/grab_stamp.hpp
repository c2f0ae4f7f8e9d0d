#pragma once
// The instant a frame was grabbed, carried with its buffer: a reference timestamp on the wall clock
// ("timestamp/x-unix"). Copies of a buffer keep it, and so a repeated picture keeps its grab's time.
#include <optional>

#include "core/clock.hpp"

typedef struct _GstBuffer GstBuffer;

namespace tavimo::capture {

// Stamps a writable buffer, in place of a stamp it held.
void add_grab_stamp(GstBuffer* buffer, core::WallTime grabbed);
std::optional<core::WallTime> grab_stamp(GstBuffer* buffer);

}  // namespace tavimo::capture
