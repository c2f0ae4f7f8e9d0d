/*
 * Fills the HeadlessDeps callables with the real session, capture, input and signal functions, so
 * the drivers themselves never name them. Building it installs the signal handlers and samples the
 * log level at once; the other work waits until a driver calls the matching callable. Ctrl+C and
 * termination set one process-wide flag, which stop_requested reads.
 */
#include <csignal>

#include "app/capture/capture_target.hpp"
#include "app/headless.hpp"
#include "app/input/keyhook.hpp"
#include "app/input/selfguard.hpp"
#include "app/session_wiring.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

// Adapts the input module's hook to the interface the viewer holds, and owns it for as long as the
// viewer keeps the adapter.
class ViewerKeyHook final : public HeadlessKeyHook {
public:
  explicit ViewerKeyHook(std::unique_ptr<input::KeyHook> hook) : hook_(std::move(hook)) {}
  void arm(session::LoopSender<session::RemoteInputBatch> input, std::uint64_t stream) override {
    hook_->arm(input::HookArmRequest{{}, std::move(input), stream, {}, false});
  }

private:
  std::unique_ptr<input::KeyHook> hook_;
};

// A signal handler may portably write only a type such as this one. The flag is not cleared
// between runs.
volatile std::sig_atomic_t g_headless_stop = 0;
void on_headless_stop(int) { g_headless_stop = 1; }

}  // namespace

HeadlessDeps process_headless_deps(std::FILE* out, std::FILE* err) {
  HeadlessDeps deps;
  deps.out = out;
  deps.err = err;
  deps.start_session = [] { return session::start_session(app_session_start()); };
  deps.capture_targets = [] { return capture::list_capture_targets(); };
  // The session logs each line at info level on this console already.
  deps.echo_session_lines = !core::log::enabled(core::log::Level::Info);
  std::signal(SIGTERM, on_headless_stop);
  std::signal(SIGINT, on_headless_stop);
  deps.stop_requested = [] { return g_headless_stop != 0; };
  deps.start_test_window = [](const session::MonitorTarget& m) {
    return input::start_selfguard_test_window(m.x, m.y, static_cast<std::int32_t>(m.width),
                                              static_cast<std::int32_t>(m.height));
  };
  deps.test_window_foreground = input::test_window_foreground;
  deps.start_keyhook = []() -> std::unique_ptr<HeadlessKeyHook> {
    auto hook = input::start_keyhook(input::program_key_source());
    // A failed start must come back as null, not as an adapter around null, because the viewer
    // tests the pointer before arming.
    if (!hook) return nullptr;
    return std::make_unique<ViewerKeyHook>(std::move(hook));
  };
  deps.test_window_counters = []() -> std::optional<std::array<std::uint64_t, 6>> {
    // None until the window is ready, which makes the publisher's summary leave out the counters
    // line.
    if (!input::test_window_ready()) return std::nullopt;
    return input::test_window_counters();
  };
  return deps;
}

}  // namespace tavimo::app
