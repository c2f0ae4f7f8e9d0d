#include "app/capture/grab_stamp.hpp"

#include <gst/gst.h>

#include <chrono>

namespace tavimo::capture {
namespace {

GstCaps* stamp_caps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-unix");
  return caps;
}

}  // namespace

void add_grab_stamp(GstBuffer* buffer, core::WallTime grabbed) {
  // A reused buffer may still hold an earlier grab's stamp.
  gpointer state = nullptr;
  while (GstMeta* meta = gst_buffer_iterate_meta_filtered(buffer, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
    if (gst_caps_is_equal(reinterpret_cast<GstReferenceTimestampMeta*>(meta)->reference, stamp_caps())) {
      gst_buffer_remove_meta(buffer, meta);
      state = nullptr;
    }
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(grabbed.time_since_epoch()).count();
  gst_buffer_add_reference_timestamp_meta(buffer, stamp_caps(), static_cast<GstClockTime>(ns < 0 ? 0 : ns),
                                          GST_CLOCK_TIME_NONE);
}

std::optional<core::WallTime> grab_stamp(GstBuffer* buffer) {
  if (buffer == nullptr) return std::nullopt;
  GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, stamp_caps());
  if (meta == nullptr || !GST_CLOCK_TIME_IS_VALID(meta->timestamp)) return std::nullopt;
  return core::WallTime{std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(meta->timestamp))};
}

}  // namespace tavimo::capture
