/*
 * Maps each installer state to the notice the UI shows, through a visitor with one overload per
 * state. Idle and running give nothing, and the two finished states give a success flag with a
 * text.
 */
#include "app/ui/driver_notice.hpp"

#include <fmt/format.h>

#include "app/ui/texts.hpp"

namespace tavimo::app {
namespace {

struct DriverNoticeOf {
  std::optional<DriverNotice> operator()(const DriverIdle&) const { return std::nullopt; }
  std::optional<DriverNotice> operator()(const DriverRunning&) const { return std::nullopt; }
  std::optional<DriverNotice> operator()(const DriverDone& done) const {
    // Tested first, so an exit code that is also present does not matter here; below, an exit code
    // of 0 without `installed` still gives a failure notice.
    if (done.installed) return DriverNotice{true, ui_texts::kPadDriverInstalled};
    if (done.exit_code) return DriverNotice{false, fmt::format(fmt::runtime(ui_texts::kPadDriverExitCode), *done.exit_code)};
    return DriverNotice{false, ui_texts::kPadDriverNotInstalled};
  }
  std::optional<DriverNotice> operator()(const DriverFailed& failed) const { return DriverNotice{false, failed.text}; }
};

}  // namespace

std::optional<DriverNotice> driver_setup_notice(const DriverSetupStatus& status) { return std::visit(DriverNoticeOf{}, status); }

}  // namespace tavimo::app
