#include "app/capture/capture_target.hpp"
#include "app/headless.hpp"
#include "app/session_wiring.hpp"

namespace tavimo::app {

HeadlessDeps process_headless_deps(std::FILE* out, std::FILE* err) {
  HeadlessDeps deps;
  deps.out = out;
  deps.err = err;
  deps.start_session = [] { return session::start_session(app_session_start()); };
  deps.capture_targets = [] { return capture::list_capture_targets(); };
  return deps;
}

}  // namespace tavimo::app
