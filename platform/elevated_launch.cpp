/*
 * Answers every launch request with a Failed result carrying kNoElevation, through one stateless
 * launcher that is built on first use and shared by all callers.
 */
#include "platform/elevated_launch.hpp"

namespace tavimo::platform {

namespace {

class UnavailableLauncher final : public ElevatedLauncher {
public:
  std::expected<std::unique_ptr<LaunchedProcess>, LaunchFailure> launch(const std::filesystem::path&,
                                                                        const std::string&) override {
    return std::unexpected(LaunchFailure{LaunchFailure::Kind::Failed, kNoElevation});
  }
};

}  // namespace

ElevatedLauncher& system_elevated_launcher() {
  static UnavailableLauncher launcher;
  return launcher;
}

}  // namespace tavimo::platform
