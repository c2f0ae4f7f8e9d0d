/*
 * Writes and reads a buffer's grab time as a GStreamer reference timestamp meta, with both
 * directions finding it through the same caps.
 */
#include "app/capture/grab_stamp.hpp"

#include <gst/gst.h>

#include <chrono>

namespace tavimo::capture {
namespace {

// Made once on first use and kept for the life of the process, so callers must not unref it.
GstCaps* stamp_caps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-unix");
  return caps;
}

}  // namespace

void add_grab_stamp(GstBuffer* buffer, core::WallTime grabbed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(grabbed.time_since_epoch()).count();
  // GstClockTime is unsigned: a time of -1 ns would become GST_CLOCK_TIME_NONE, which grab_stamp
  // reads as no stamp. Times before the epoch are therefore stored as 0.
  const auto timestamp = static_cast<GstClockTime>(ns < 0 ? 0 : ns);
  // A reused buffer may still hold an earlier grab's stamp: it takes the new time.
  if (GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, stamp_caps())) {
    meta->timestamp = timestamp;
    meta->duration = GST_CLOCK_TIME_NONE;
    return;
  }
  gst_buffer_add_reference_timestamp_meta(buffer, stamp_caps(), timestamp, GST_CLOCK_TIME_NONE);
}

std::optional<core::WallTime> grab_stamp(GstBuffer* buffer) {
  if (buffer == nullptr) return std::nullopt;
  GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, stamp_caps());
  if (meta == nullptr || !GST_CLOCK_TIME_IS_VALID(meta->timestamp)) return std::nullopt;
  return core::WallTime{std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(meta->timestamp))};
}

}  // namespace tavimo::capture
