#pragma once
// The host's guards around its own windows: capture self-exclusion while someone controls or plays, the
// own-input guard that drops input this program injected, and the self-guard test window of the headless
// publisher with its process-wide counters.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/clock.hpp"
#include "core/worker.hpp"
#include "platform/x11_test_window.hpp"

namespace tavimo::input {

using GuardEvent = platform::InputEventRecord;

// True (drop it) for a key, button, wheel or motion event that carries the program's input tag; counts it
// in own_injected_messages. Null and other events: false.
bool count_own_injected_message(const GuardEvent* event, core::Instant now);
std::uint64_t own_injected_messages();

// --- Capture self-exclusion ------------------------------------------------------------------------

struct ExclusionDeps {
  std::function<std::vector<std::uint64_t>()> own_windows;  // this process's visible windows
  std::function<void(std::uint64_t window, bool exclude)> set_affinity;
  std::function<void(core::Duration)> sleep;
};

// One window in or out of capture. X11 has no such property: every call fails and logs it at debug level.
void set_display_affinity(std::uint64_t window, bool exclude);

// The worker's body: excludes each own window once, every 250 ms, until `stop`; then restores them all.
void capture_exclusion_loop(const std::atomic<bool>& stop, ExclusionDeps& deps);

// X11: own viewable top-level windows on DISPLAY, set_display_affinity, a thread sleep.
ExclusionDeps program_exclusion_deps();

class CaptureExclusion {
public:
  explicit CaptureExclusion(std::function<ExclusionDeps()> deps = program_exclusion_deps) : deps_(std::move(deps)) {}
  ~CaptureExclusion() { start_capture_exclusion(false); }
  CaptureExclusion(const CaptureExclusion&) = delete;
  CaptureExclusion& operator=(const CaptureExclusion&) = delete;

  // Starts the "capture-exclusion" worker on true, stops and joins it on false; the same state again does
  // nothing.
  void start_capture_exclusion(bool active);
  bool running() const { return stop_ != nullptr; }

private:
  std::function<ExclusionDeps()> deps_;
  std::shared_ptr<std::atomic<bool>> stop_;
  core::WorkerThread worker_;
};

// --- Self-guard test window ------------------------------------------------------------------------

// Dispatched clicks, wheels, keys, then the same filtered by the window's loop.
using TestWindowCounters = std::array<std::uint64_t, 6>;
TestWindowCounters test_window_counters();
bool test_window_ready();
bool test_window_foreground();

// 480 x 320 in the middle of the rectangle.
platform::TestWindowPlacement test_window_placement(std::int32_t x, std::int32_t y, std::int32_t width,
                                                    std::int32_t height);

// The test window loop's handling of one event: an own injected key, button or wheel press is filtered
// (counted as filtered and as an own injected message), any other press is dispatched and counted;
// releases, motion and the rest are never counted as clicks, wheels or keys.
void test_window_event(const GuardEvent& event, core::Instant now);

// The window on DISPLAY, on thread "selfguard-test-window" that lives until the process ends; true once it
// was created within 5 s.
bool start_selfguard_test_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

// Marks the test window as running (ready) with its foreground flag; the window's thread calls it.
void set_test_window_ready(bool foreground);

}  // namespace tavimo::input
