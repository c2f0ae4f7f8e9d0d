/*
 * Excludes the process's own windows from capture on a worker thread, recognises input that
 * carries the program's tag, and runs a test window that tallies what it receives. Each test
 * window event goes through count_own_injected_message, whose answer picks the dispatched or the
 * filtered half of the counters. Those tallies and the window's flags are process-wide atomics,
 * written by the window's thread and readable from others. The exclusion worker shares just a stop
 * flag with its owner.
 */
#include "app/input/selfguard.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include "app/input/texts.hpp"
#include "core/log.hpp"
#include "platform/input_tag.hpp"
#include "platform/x11_injection.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using GuardKind = GuardEvent::Kind;

// Also bounds how long a stop takes, since the join has to wait for a sleep in progress to end.
constexpr auto kExclusionPass = 250ms;
constexpr auto kTestWindowWait = 5s;

std::atomic<std::uint64_t> g_own_injected{0};
// Slots 0 to 2 hold dispatched clicks, wheels and keys; slots 3 to 5 hold the filtered ones in the
// same order.
std::array<std::atomic<std::uint64_t>, 6> g_window_counters{};
std::atomic<bool> g_window_ready{false};
std::atomic<bool> g_window_foreground{false};

// X11 reports wheel steps as presses of buttons 4 to 7.
bool wheel_button(std::uint32_t button) { return button >= 4 && button <= 7; }

std::optional<platform::TaggedInput> tagged_kind(GuardKind kind) {
  switch (kind) {
    case GuardKind::KeyDown:
    case GuardKind::KeyUp: return platform::TaggedInput::Key;
    case GuardKind::ButtonDown:
    case GuardKind::ButtonUp: return platform::TaggedInput::Button;
    case GuardKind::PointerMotion: return platform::TaggedInput::Motion;
    default: return std::nullopt;
  }
}

// 0 click, 1 wheel, 2 key; none for what the window does not count.
std::optional<std::size_t> counted_kind(const GuardEvent& event) {
  // Only presses have an index, so a press and its release count once.
  if (event.kind == GuardKind::KeyDown) return 2;
  if (event.kind == GuardKind::ButtonDown) return wheel_button(event.detail) ? 1 : 0;
  return std::nullopt;
}

}  // namespace

bool count_own_injected_message(const GuardEvent* event, core::Instant now) {
  if (!event) return false;
  const auto kind = tagged_kind(event->kind);
  if (!kind) return false;
  // Motion has no key or button code, so 0 is passed in place of its detail.
  if (!platform::carries_input_tag(*kind, *kind == platform::TaggedInput::Motion ? 0 : event->detail,
                                   event->from_xtest, now))
    return false;
  g_own_injected.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t own_injected_messages() { return g_own_injected.load(std::memory_order_relaxed); }

void set_display_affinity(std::uint64_t window, bool exclude) {
  core::log::debug(texts::kDisplayAffinity, {{"err", texts::kNoDisplayAffinity},
                                             {"window", fmt::format("{:#x}", window)},
                                             {"exclude", exclude},
                                             {"fallback", false}});
}

// Each window id is handled once and remembered, whatever set_affinity did with it. Ids stay
// listed after their window closes, so the final restore may name windows that are gone.
void capture_exclusion_loop(const std::atomic<bool>& stop, ExclusionDeps& deps) {
  std::vector<std::uint64_t> excluded;
  bool first = true;
  while (!stop.load()) {
    for (std::uint64_t window : deps.own_windows ? deps.own_windows() : std::vector<std::uint64_t>{}) {
      if (std::find(excluded.begin(), excluded.end(), window) != excluded.end()) continue;
      if (deps.set_affinity) deps.set_affinity(window, true);
      excluded.push_back(window);
    }
    if (first) core::log::info(texts::kExclusionOn, {{"janelas", excluded.size()}});
    first = false;
    if (deps.sleep) deps.sleep(kExclusionPass);
  }
  for (std::uint64_t window : excluded)
    if (deps.set_affinity) deps.set_affinity(window, false);
  core::log::info(texts::kExclusionOff);
}

ExclusionDeps program_exclusion_deps() {
  ExclusionDeps deps;
  deps.own_windows = [] { return platform::own_viewable_windows_on(); };
  deps.set_affinity = set_display_affinity;
  deps.sleep = [](core::Duration d) { std::this_thread::sleep_for(d); };
  return deps;
}

// A non-null stop_ is what marks the worker as running. Nothing here is locked, so calls must come
// from one thread at a time.
void CaptureExclusion::start_capture_exclusion(bool active) {
  if (active == running()) return;
  if (!active) {
    // The flag must be set before the join, because the loop watches it and not the stop token.
    stop_->store(true);
    worker_.join();
    worker_ = {};
    stop_.reset();
    return;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // The worker holds its own share of the flag and a copy of the factory, so it does not touch
    // this object.
    worker_ = core::WorkerThread("capture-exclusion", [stop, make = deps_](std::stop_token) {
      try {
        ExclusionDeps deps = make();
        capture_exclusion_loop(*stop, deps);
      } catch (const std::exception&) {
        // The join discards what ended the worker.
      }
    });
    // Stored after the thread has started; if starting throws, running() stays false and a later
    // call can try again.
    stop_ = std::move(stop);
  } catch (const std::system_error& e) {
    core::log::warn(texts::kExclusionThread, {{"err", e.what()}});
  }
}

TestWindowCounters test_window_counters() {
  TestWindowCounters out{};
  // Slots are read one by one, so events arriving meanwhile may show in some and not in others.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = g_window_counters[i].load(std::memory_order_relaxed);
  return out;
}
bool test_window_ready() { return g_window_ready.load(); }
bool test_window_foreground() { return g_window_foreground.load(); }

void set_test_window_ready(bool foreground) {
  // Stored before the ready flag, so a reader that sees ready also sees the matching foreground
  // value.
  g_window_foreground.store(foreground);
  g_window_ready.store(true);
}

platform::TestWindowPlacement test_window_placement(std::int32_t x, std::int32_t y, std::int32_t width,
                                                    std::int32_t height) {
  // For a 1920 x 1080 rectangle at 0,0 this gives 720,380. A rectangle narrower than 480 puts x
  // left of its edge.
  return {x + width / 2 - 240, y + height / 2 - 160, 480, 320};
}

void test_window_event(const GuardEvent& event, core::Instant now) {
  const auto counted = counted_kind(event);
  if (count_own_injected_message(&event, now)) {
    // An own press of button 4 has index 1 and lands in slot 4; from another source it would land
    // in slot 1.
    if (counted) g_window_counters[3 + *counted].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (counted) g_window_counters[*counted].fetch_add(1, std::memory_order_relaxed);
}

bool start_selfguard_test_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  // Shared with the detached thread, which may answer after this function has timed out and
  // returned.
  auto created = std::make_shared<std::promise<bool>>();
  std::future<bool> signal = created->get_future();
  const auto placement = test_window_placement(x, y, width, height);
  try {
    std::thread([created, placement] {
      core::set_current_thread_name("selfguard-test-window");
      platform::run_x11_test_window(
          {}, placement, texts::kTestWindowTitle,
          [&](bool ok, bool foreground) {
            // Set before the promise, so a caller that gets true already finds test_window_ready()
            // true.
            if (ok) set_test_window_ready(foreground);
            created->set_value(ok);
          },
          [](const GuardEvent& event) { test_window_event(event, core::system_clock().now()); });
    }).detach();
  } catch (const std::system_error& e) {
    core::log::warn(texts::kTestWindowThread, {{"err", e.what()}});
    return false;
  }
  // A timeout returns false without stopping the thread, so the window may still appear later.
  return signal.wait_for(kTestWindowWait) == std::future_status::ready && signal.get();
}

}  // namespace tavimo::input
