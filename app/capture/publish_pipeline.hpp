#pragma once
// One running publish pipeline: started from its description, its named elements wired to the session
// (RTP sinks into one bounded queue, measuring probes, keyframe cells), released in a fixed order.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/element_profile.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/capture/layer_ladder.hpp"
#include "app/capture/local_preview.hpp"
#include "app/capture/monitor_query.hpp"
#include "app/capture/publish_description.hpp"
#include "app/capture/rtp_handoff.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_request.hpp"
#include "core/clock.hpp"
#include "media/bus_stream.hpp"
#include "protocol/color.hpp"

typedef struct _GstElement GstElement;

namespace tavimo::decode {
class HostLatencyTrace;
}

namespace tavimo::capture {

namespace dxgi {
struct CaptureCounters;
}

// The program's own screen capture feeding the pipeline's "capture_source" appsrc.
class OwnCapture {
public:
  virtual ~OwnCapture() = default;
  virtual protocol::ColorSpec color() const = 0;
  // Tells the worker to stop, then joins it.
  virtual void stop() = 0;
  // Whether the worker draws the pointer (the host may change it while the capture runs).
  virtual std::shared_ptr<std::atomic<bool>> cursor_flag() const { return nullptr; }
  virtual std::shared_ptr<const dxgi::CaptureCounters> counters() const { return nullptr; }
};

struct OwnCaptureStart {
  const session::CaptureTarget& target;
  GstElement* pipeline;
  GstElement* appsrc;
  std::uint32_t fps;
  bool show_cursor;
  protocol::ColorSpec color;
};
using OwnCaptureStarter = std::function<std::expected<std::unique_ptr<OwnCapture>, std::string>(const OwnCaptureStart&)>;
// A starter whose every start answers an error, so GStreamer's capture is used.
OwnCaptureStarter own_capture_unavailable();
// The own capture of this system: X11 duplication of the monitor into the appsrc.
OwnCaptureStarter system_own_capture();

// The window sizes and target checks of this system's display.
std::optional<Size> system_window_size(std::uint32_t window_id);
bool system_target_valid(const session::CaptureTarget& target);

// What a start needs of the rest of the program.
struct PublishEnvironment {
  const ElementProfile* profile = &kElementProfile;
  const core::Clock* clock = &core::system_clock();
  MonitorAt monitors = system_monitors();
  WindowSize window_size = system_window_size;
  std::function<bool(const session::CaptureTarget&)> target_valid = system_target_valid;
  OwnCaptureStarter own_capture = system_own_capture();
  ElementLookup lookup = registry_has_element;
};

// Bus messages moved off the bus by a synchronous handler, read by the room loop without waiting.
using media::BusStream;

struct PublishPipeline {
  PublishPipeline() = default;
  PublishPipeline(PublishPipeline&& other) noexcept;
  PublishPipeline& operator=(PublishPipeline&&) = delete;
  PublishPipeline(const PublishPipeline&) = delete;
  ~PublishPipeline();

  std::vector<std::shared_ptr<std::atomic<bool>>> keyframe_seen;
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> last_keyframe_ms;
  std::vector<std::string> notices;
  protocol::ColorSpec color;
  core::Instant started_at;
  GstElement* pipeline = nullptr;  // owned
  core::Receiver<RtpPacket> rtp_rx;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_packets;
  std::shared_ptr<PreviewSlot> preview;  // frames of the "preview" sink, when the description has one
  std::shared_ptr<decode::HostLatencyTrace> latency_trace;
  std::uint64_t epoch = 0;
  std::unique_ptr<BusStream> bus;
  std::unique_ptr<OwnCapture> own_capture;
  bool audio = false;
};

struct PublishStart {
  session::CaptureTarget target;
  session::TransmitRequest request;
  EncoderChoice encoder;
  std::uint8_t video_payload_type = 96;
  std::uint8_t audio_payload_type = 111;
  std::vector<protocol::Layer> layers;
  std::uint64_t epoch = 0;
  bool allow_hdr = true;
  std::optional<LightLayerPlan> light;
  RtpOutlet outlet;            // where the sinks put packets; the pipeline's own queue when unset
  std::function<void()> wake;  // after each packet taken
};

// Returned in the NULL state with its probes and sinks installed; the caller sets PAUSED and PLAYING.
std::expected<PublishPipeline, session::SessionError> start_publish_pipeline(const PublishStart& start,
                                                                             const PublishEnvironment& env = {});

// Steps after parsing, on a parsed pipeline whose reference the record takes: element properties, probes,
// sinks. Fails with "appsink {} não encontrado" for a missing RTP sink.
std::expected<PublishPipeline, session::SessionError> wire_publish_pipeline(GstElement* parsed,
                                                                            const PublishStart& start,
                                                                            const PublishEnvironment& env);

// Where the camera picture goes in a W x H frame.
OverlayPlacement overlay_placement(std::uint32_t frame_width, std::uint32_t frame_height,
                                   const settings::CameraOverlay& overlay);

// The colour records a publish pipeline announces.
protocol::ColorSpec sdr_color();
protocol::ColorSpec hdr_color();

// Any answer but failure succeeds; a failure reports the first bus error or "o pipeline não mudou de estado".
std::expected<void, std::string> set_pipeline_state(GstElement* pipeline, int state);
// The first error waiting on the bus as "source: message (debug)"; other messages before it are dropped.
std::optional<std::string> pipeline_bus_error(GstElement* pipeline);
// Moves the bus into a stream (replacing one already kept); fails with "pipeline sem bus".
std::expected<void, session::SessionError> attach_pipeline_bus(PublishPipeline& pipeline, std::function<void()> wake);

}  // namespace tavimo::capture
