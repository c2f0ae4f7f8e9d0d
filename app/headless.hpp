#pragma once
// The headless viewer ("--watch") and publisher ("--publish"): console drivers of the real session. They
// run on the calling thread and talk to the session only through blocking command sends, non-blocking
// input sends and status snapshots. Time, sleeping, the session and the capture targets come in through
// HeadlessDeps, so tests drive them on a manual clock.
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "app/headless_args.hpp"
#include "app/session/session.hpp"
#include "app/session/transmit_request.hpp"
#include "core/clock.hpp"

namespace tavimo::app {

// The viewer's test keyboard hook (TAVIMO_TEST_KEYHOOK).
class HeadlessKeyHook {
public:
  virtual ~HeadlessKeyHook() = default;
  // Arms for the controlled stream: an empty shortcut table, no repaint, host echo off.
  virtual void arm(session::LoopSender<session::RemoteInputBatch> input, std::uint64_t stream) = 0;
};

struct HeadlessDeps {
  const core::Clock* clock = &core::system_clock();
  std::function<void(core::Duration)> sleep;  // empty: the thread sleeps
  std::function<session::SessionHandle()> start_session;
  EnvLookup env = process_env();
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The publisher transmits the first monitor of these.
  std::function<std::vector<session::CaptureTarget>()> capture_targets;
  // Whether the session lines are echoed to `out`; not when the console log shows them already (one line
  // per event).
  bool echo_session_lines = true;
  // True once the process was asked to end (SIGTERM, SIGINT): the publisher ends its run with the summary.
  std::function<bool()> stop_requested;
  // The self-guard test window on a monitor's rectangle: whether it was created. Empty: it never is.
  std::function<bool(const session::MonitorTarget&)> start_test_window;
  std::function<bool()> test_window_foreground;
  // Its six counters while it runs (clicks, wheels, keys, then those filtered by its loop); none before.
  std::function<std::optional<std::array<std::uint64_t, 6>>()> test_window_counters;
  // The viewer's keyboard hook; empty or none: it is not available.
  std::function<std::unique_ptr<HeadlessKeyHook>()> start_keyhook;
};

// The real session (with the program's transmit and reception sides), the system clock, the capture
// targets of the display.
HeadlessDeps process_headless_deps(std::FILE* out, std::FILE* err);

// Both return the exit code: 0 when the run joined and media arrived (viewer) or went out (publisher),
// else 1. A join or a visit that ends (refused, removed, the reconnect gave up) ends the run at once.
int run_headless_viewer(const ViewerArgs& args, HeadlessDeps& deps);
int run_headless_publisher(const PublisherArgs& args, HeadlessDeps& deps);

// The mean of the R, G and B bytes over the whole 4-byte RGBA pixels of `bytes` (0 to 255); 0 without a
// whole pixel.
double mean_rgb_level(std::span<const std::uint8_t> bytes);

}  // namespace tavimo::app
