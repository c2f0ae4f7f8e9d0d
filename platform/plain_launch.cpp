#include "platform/plain_launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace tavimo::platform {
namespace {

constexpr std::chrono::milliseconds kPlainWaitStep{20};

class PlainProcess final : public LaunchedProcess {
public:
  explicit PlainProcess(pid_t pid) : pid_(pid) {}
  ~PlainProcess() override {
    // A child still running is left to run; it is reaped when it ends only if we waited for it.
  }

  bool wait_until(const core::Clock& clock, core::Instant deadline) override {
    for (;;) {
      if (reap(WNOHANG)) return true;
      if (clock.now() >= deadline) return false;
      std::this_thread::sleep_for(kPlainWaitStep);
    }
  }

  std::optional<std::uint32_t> exit_code() override {
    if (!status_ && !reap(WNOHANG)) return std::nullopt;
    if (!WIFEXITED(*status_)) return std::nullopt;
    return static_cast<std::uint32_t>(WEXITSTATUS(*status_));
  }

private:
  bool reap(int flags) {
    if (status_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    status_ = status;
    return true;
  }

  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace

std::expected<std::unique_ptr<LaunchedProcess>, LaunchFailure> PlainLauncher::launch(const std::filesystem::path& program,
                                                                                    const std::string& parameters) {
  std::string path = program.string();
  std::vector<char*> argv{path.data()};
  std::string argument = parameters;
  if (!argument.empty()) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(LaunchFailure{LaunchFailure::Kind::Failed, std::strerror(rc)});
  return std::make_unique<PlainProcess>(pid);
}

PlainLauncher& plain_launcher() {
  static PlainLauncher launcher;
  return launcher;
}

}  // namespace tavimo::platform
