#pragma once
// A launcher for jobs that need no elevation here: the program started directly from an argument vector
// (the program, then the parameters text as one argument; never a shell) and waited for with waitpid.
#include "platform/elevated_launch.hpp"

namespace tavimo::platform {

class PlainLauncher final : public ElevatedLauncher {
public:
  std::expected<std::unique_ptr<LaunchedProcess>, LaunchFailure> launch(const std::filesystem::path& program,
                                                                        const std::string& parameters) override;
};

PlainLauncher& plain_launcher();

}  // namespace tavimo::platform
