/*
 * Shows a camera through a GStreamer pipeline and copies each RGBA sample that reaches an appsink
 * into a slot the UI reads. Starting one parses the launch text, sets the device, connects the
 * callback and then starts playback. From there samples arrive on a streaming thread and pass
 * through new_sample, on_sample and preview_frame_copy into the slot, which both sides share.
 * LocalPreview owns the pipeline reference and stops the pipeline when destroyed.
 */
#include "app/capture/local_preview.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <fmt/format.h>

#include "app/capture/texts.hpp"

namespace tavimo::capture {
namespace {

// Heap context of the appsink callback. Its slot share keeps the slot alive while samples may
// still arrive; the clock is only borrowed and must outlive the callback.
struct PreviewCallback {
  std::shared_ptr<PreviewSlot> slot;
  const core::Clock* clock;
};

GstFlowReturn new_sample(GstAppSink* sink, gpointer data) {
  auto* cb = static_cast<PreviewCallback*>(data);
  return static_cast<GstFlowReturn>(LocalPreview::on_sample(sink, *cb->slot, *cb->clock));
}

void drop_callback(gpointer data) { delete static_cast<PreviewCallback*>(data); }

// The error text of the first error message queued on the bus, without waiting.
std::optional<std::string> first_bus_error(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  if (!bus) return std::nullopt;
  std::optional<std::string> text;
  // Messages ahead of the first error are discarded and later ones stay queued. gst_bus_pop
  // returns null on an empty bus, which ends the loop with no text.
  while (GstMessage* msg = gst_bus_pop(bus)) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      text = err && err->message ? err->message : "";
      if (err) g_error_free(err);
      gst_message_unref(msg);
      break;
    }
    gst_message_unref(msg);
  }
  gst_object_unref(bus);
  return text;
}

void release_pipeline(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace

std::optional<decode::DecodedFrame> preview_frame_copy(const PreviewLayout& layout, std::span<const std::uint8_t> data) {
  // Height 0 is refused because height - 1 below would wrap, and a negative stride because the
  // cast would make it huge.
  if (layout.planes < 1 || layout.stride < 0 || layout.height < 1) return std::nullopt;
  const std::size_t row = std::size_t{layout.width} * 4;
  const auto stride = static_cast<std::size_t>(layout.stride);
  if (stride < row) return std::nullopt;
  // The last row needs only its pixels, not its padding: 320x180 with stride 1344 needs 1280 +
  // 1344 * 179 = 241856 bytes, not 241920.
  if (data.size() < row + stride * (layout.height - 1)) return std::nullopt;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(row * layout.height);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    if (row) std::memcpy(pixels->data() + row * y, data.data() + stride * y, row);
  }
  decode::DecodedFrame frame;
  frame.pixels = decode::CpuPixels(std::move(pixels));
  frame.width = layout.width;
  frame.height = layout.height;
  frame.format = decode::FramePixelFormat::Rgba8;
  return frame;
}

std::shared_ptr<PreviewSlot> install_appsink_callbacks(GstAppSink* sink, const core::Clock& clock) {
  auto slot = std::make_shared<PreviewSlot>();
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = new_sample;
  gst_app_sink_set_callbacks(sink, &callbacks, new PreviewCallback{slot, &clock}, drop_callback);
  return slot;
}

int LocalPreview::on_sample(GstAppSink* sink, PreviewSlot& slot, const core::Clock& clock) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  GstMapInfo map;
  // Mapping comes last in the chain, so when any check fails there is nothing to unmap and only
  // the sample to release.
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps) || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    return GST_FLOW_ERROR;
  }
  PreviewLayout layout{GST_VIDEO_INFO_N_PLANES(&info), static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)),
                       static_cast<std::uint32_t>(std::max(GST_VIDEO_INFO_HEIGHT(&info), 0)),
                       GST_VIDEO_INFO_PLANE_STRIDE(&info, 0)};
  // The copy is made before the slot's lock is taken; the lock only swaps it in.
  auto frame = preview_frame_copy(layout, std::span<const std::uint8_t>(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  if (!frame) return GST_FLOW_ERROR;
  slot.store(std::move(*frame), clock.now());
  return GST_FLOW_OK;
}

// For JPEG 1280x720 at 30 the source caps are image/jpeg,width=1280,height=720,framerate=30/1 and
// the decoder follows; a raw mode goes straight to the converter. The appsink keeps just the
// newest frame and does not wait on the clock, so no backlog builds up.
std::string camera_preview_description(const settings::CameraMode& mode, const ElementProfile& profile) {
  return fmt::format(
      "{} name=camera_source ! {},width={},height={},framerate={}/1{} ! {} ! "
      "video/x-raw,format=RGBA,width=320,height=180,pixel-aspect-ratio=1/1 ! "
      "appsink name=preview sync=false max-buffers=1 drop=true",
      profile.camera_source, mode.jpeg ? "image/jpeg" : "video/x-raw", mode.width, mode.height, mode.fps,
      mode.jpeg ? fmt::format(" ! {}", profile.jpeg_decoder) : std::string(), profile.preview_convert);
}

LocalPreview::LocalPreview(std::string p, settings::CameraMode m, GstElement* pl, std::shared_ptr<PreviewSlot> s)
    : path(std::move(p)), mode(m), pipeline(pl), slot(std::move(s)) {}

// Leaves the other object with a null pipeline, so its destructor does not release the one handed
// over.
LocalPreview::LocalPreview(LocalPreview&& other) noexcept
    : path(std::move(other.path)), mode(other.mode), pipeline(std::exchange(other.pipeline, nullptr)),
      slot(std::move(other.slot)) {}

LocalPreview::~LocalPreview() {
  if (pipeline) release_pipeline(pipeline);
}

std::expected<LocalPreview, std::string> start_camera_preview(const std::string& path, const settings::CameraMode& mode,
                                                              const ElementProfile& profile,
                                                              const std::function<void(GstElement*)>& on_parsed) {
  std::string description = camera_preview_description(mode, profile);
  GError* error = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &error);
  // gst_parse_launch can set an error and still return a partly built element, so both are
  // released.
  if (error) {
    std::string text = error->message ? error->message : "";
    g_error_free(error);
    if (parsed) gst_object_unref(parsed);
    return std::unexpected(text);
  }
  if (!parsed || !GST_IS_PIPELINE(parsed)) {
    if (parsed) gst_object_unref(parsed);
    return std::unexpected(texts::kNotAPipeline);
  }
  if (on_parsed) on_parsed(parsed);

  if (GstElement* source = gst_bin_get_by_name(GST_BIN(parsed), "camera_source")) {
    // Set as a property, the path needs no quoting for the launch syntax. It is skipped when the
    // profile names no property or the element lacks it.
    const std::string property(profile.camera_device_property);
    if (!property.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(source), property.c_str()))
      g_object_set(source, property.c_str(), path.c_str(), nullptr);
    gst_object_unref(source);
  }

  GstElement* sink = gst_bin_get_by_name(GST_BIN(parsed), "preview");
  if (!sink || !GST_IS_APP_SINK(sink)) {
    if (sink) gst_object_unref(sink);
    gst_object_unref(parsed);
    return std::unexpected(texts::kPreviewSinkMissing);
  }
  // Connected before PLAYING so the first sample already finds the callback. The pipeline keeps
  // its own reference to the sink.
  auto slot = install_appsink_callbacks(GST_APP_SINK(sink));
  gst_object_unref(sink);

  if (gst_element_set_state(parsed, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The bus is read before the release, because going to NULL flushes its queued messages.
    std::string text = first_bus_error(parsed).value_or(texts::kCameraDidNotOpen);
    release_pipeline(parsed);
    return std::unexpected(text);
  }
  return LocalPreview(path, mode, parsed, std::move(slot));
}

}  // namespace tavimo::capture
