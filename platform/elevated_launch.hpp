#pragma once
// Starting a program with administrator rights (for driver installers). This build cannot do that:
// the launcher reports the step as not available, and no shell or password prompt is ever used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace tavimo::platform {

class LaunchedProcess {
public:
  virtual ~LaunchedProcess() = default;
  // True when the process ended before `deadline` on `clock`.
  virtual bool wait_until(const core::Clock& clock, core::Instant deadline) = 0;
  // Nullopt when the code cannot be read.
  virtual std::optional<std::uint32_t> exit_code() = 0;
};

struct LaunchFailure {
  enum class Kind { Cancelled, Failed, NoProcess };
  Kind kind = Kind::Failed;
  std::string message;  // the system's words, for Failed
};

class ElevatedLauncher {
public:
  virtual ~ElevatedLauncher() = default;
  virtual std::expected<std::unique_ptr<LaunchedProcess>, LaunchFailure> launch(const std::filesystem::path& program,
                                                                                const std::string& parameters) = 0;
};

inline constexpr const char* kNoElevation = "iniciar com permissão de administrador não está disponível nesta plataforma";

// Always Failed with kNoElevation here.
ElevatedLauncher& system_elevated_launcher();

}  // namespace tavimo::platform
