#pragma once
// Starting the own capture of one monitor: the encoder's probes, the shared state, thread "dxgi-capture"
// and its readiness (10 s at most); the handle the publish pipeline keeps while the capture runs.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/dxgi/capture_worker.hpp"
#include "app/capture/monitor_info.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/session/transmit_request.hpp"
#include "core/worker.hpp"
#include "platform/display.hpp"

namespace tavimo::capture::dxgi {

// What a start uses of the machine; the defaults are this system's.
struct DxgiCaptureDeps {
  const core::Clock* clock = &core::system_clock();
  std::function<std::unique_ptr<platform::Duplicator>()> duplicator;            // X11 on DISPLAY
  std::function<std::unique_ptr<FrameWait>()> wait;                             // clock_nanosleep
  std::function<std::unique_ptr<CaptureSource>(GstElement*, GstElement*)> source;  // the appsrc
  std::function<std::expected<DxgiOutput, std::string>(const session::MonitorTarget&)> output;
  std::function<std::optional<MonitorInfo>(std::int32_t, std::int32_t)> monitor;  // find_monitor
  std::optional<bool> latency_trace;                                              // the trace switch
  platform::DisplayFacility* display = nullptr;  // the first frame's screen image (the process's facility)
};

class DxgiCapture final : public OwnCapture {
public:
  DxgiCapture(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> show_cursor,
              std::shared_ptr<CaptureCounters> counters, core::WorkerThread thread, protocol::ColorSpec color);
  ~DxgiCapture() override;  // sets stop, then joins
  DxgiCapture(const DxgiCapture&) = delete;
  DxgiCapture& operator=(const DxgiCapture&) = delete;

  protocol::ColorSpec color() const override { return color_; }
  void stop() override;
  std::shared_ptr<std::atomic<bool>> cursor_flag() const override { return show_cursor_; }
  std::shared_ptr<const CaptureCounters> counters() const override { return counters_; }
  bool running() const { return thread_.joinable(); }

private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> show_cursor_;
  std::shared_ptr<CaptureCounters> counters_;
  core::WorkerThread thread_;
  protocol::ColorSpec color_;
};

std::expected<std::unique_ptr<DxgiCapture>, std::string> start_dxgi_capture(
    const session::CaptureTarget& target, GstElement* pipeline, GstElement* appsrc, std::uint32_t fps,
    bool show_cursor, const protocol::ColorSpec& requested, const DxgiCaptureDeps& deps = {});

// The monitor now at (x, y) with that size (the device name breaks ties), else "nenhuma saída DXGI em
// ({}, {}) nem de índice {}". An index alone never picks a monitor: after a display change it names another.
std::expected<DxgiOutput, std::string> dxgi_output_for_monitor(const session::MonitorTarget& monitor,
                                                               platform::DisplayFacility& display);

// The publish environment's starter of the own capture.
OwnCaptureStarter dxgi_capture_starter(DxgiCaptureDeps deps = {});

}  // namespace tavimo::capture::dxgi
