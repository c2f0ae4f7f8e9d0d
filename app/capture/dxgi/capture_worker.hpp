#pragma once
// The own capture's worker: duplicates one monitor, paces its frames to the transmission's rate, copies
// them (with the pointer drawn, or converted to P010 for FP16 desktops) into frame-pool buffers and pushes
// them into the pipeline's appsrc with the running time + 1000 h as PTS; repeats the last frame for
// keyframe requests, for an encoder that holds a frame back, and once a second on a static desktop.
// The capture source, the idle wait and the clock are seams, so the whole loop runs in virtual time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/dxgi/capture_counters.hpp"
#include "app/capture/dxgi/pad_probes.hpp"
#include "app/capture/monitor_info.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"
#include "platform/display.hpp"
#include "platform/duplicator.hpp"
#include "protocol/color.hpp"

typedef struct _GstBuffer GstBuffer;
typedef struct _GstElement GstElement;

namespace tavimo::capture::dxgi {

inline constexpr std::uint64_t kPtsBase = 3'600'000'000'000'000;  // 1000 hours in ns


enum class PushFlow : std::uint8_t { Accepted, Eos, Flushing, Refused };
struct PushResult {
  PushFlow flow = PushFlow::Accepted;
  std::string text;  // the flow's name when refused
};

// The appsrc side of the capture.
class CaptureSource {
public:
  virtual ~CaptureSource() = default;
  virtual std::expected<void, std::string> set_caps(const std::string& caps) = 0;
  // Clock time less base time (0 when negative); none unless playing with a clock and a base time.
  virtual std::optional<std::uint64_t> running_time() = 0;
  virtual std::uint64_t current_level_buffers() = 0;
  // Takes the buffer's reference.
  virtual PushResult push(GstBuffer* buffer) = 0;
  // An element error from the source: resource domain, read code.
  virtual void post_error(const std::string& text) = 0;
};

// The worker's idle wait.
class FrameWait {
public:
  virtual ~FrameWait() = default;
  virtual void wait(core::Duration d) = 0;
};

// The appsrc "capture_source" of `pipeline` (both references taken).
std::unique_ptr<CaptureSource> appsrc_capture_source(GstElement* pipeline, GstElement* appsrc);
// clock_nanosleep on CLOCK_MONOTONIC to an absolute instant.
std::unique_ptr<FrameWait> monotonic_frame_wait();

// Where a monitor lies on the desktop, found for the worker at start.
struct DxgiOutput {
  std::string name;
  platform::DuplicationRect rect;
  std::uint32_t adapter = 0;
};

using Readiness = std::expected<protocol::ColorSpec, std::string>;

// Everything the worker thread owns or shares.
struct WorkerStart {
  core::Sender<Readiness> ready;
  std::vector<std::shared_ptr<AgeSamples>> ages;
  std::optional<MonitorInfo> monitor;
  std::unique_ptr<CaptureSource> source;
  std::unique_ptr<FrameWait> wait;
  std::function<std::expected<DxgiOutput, std::string>()> output;
  std::function<std::unique_ptr<platform::Duplicator>()> duplicator;
  // The monitor's screen image for a first frame while the desktop does not present (empty: none).
  std::function<std::expected<platform::RgbaImage, std::string>()> first_image;
  std::optional<std::string> dump_path;  // TAVIMO_DXGI_DUMP: one composed frame with its cursor crop
  const core::Clock* clock = &core::system_clock();
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> show_cursor;
  std::shared_ptr<KeyframeRequest> keyframe;
  std::shared_ptr<InFlight> in_flight;
  std::shared_ptr<CaptureCounters> counters;
  std::uint32_t fps = 1;
  bool hdr = false;
};

// Puts the calling thread above the normal ones; a refusal (no privilege) is logged and changes nothing.
void raise_worker_priority();

// The thread body: one readiness value, then the loop until stop, a fatal error or a refused push.
void dxgi_capture_worker(WorkerStart start);

// The appsrc caps and the readiness colour of a capture of the given size and format.
struct CaptureCaps {
  std::string caps;
  protocol::ColorSpec color;
};
CaptureCaps capture_caps(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool fp16,
                         const std::optional<MonitorInfo>& monitor);

}  // namespace tavimo::capture::dxgi
