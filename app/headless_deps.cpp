#include <csignal>

#include "app/capture/capture_target.hpp"
#include "app/headless.hpp"
#include "app/session_wiring.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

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
  return deps;
}

}  // namespace tavimo::app
