#include "app/restart.hpp"

#include <spawn.h>

#include <atomic>
#include <cstring>

#include "app/notifications.hpp"
#include "app/texts.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

extern char** environ;

namespace tavimo::app {
namespace {

std::atomic<bool> restart_flag{false};

}  // namespace

void request_restart() { restart_flag.store(true); }
bool restart_requested() { return restart_flag.load(); }
void clear_restart_request() { restart_flag.store(false); }

std::expected<std::filesystem::path, std::string> restart_target() {
  if (auto image = core::env_value("APPIMAGE"); image && !image->empty()) return std::filesystem::path(*image);
  return running_executable();
}

std::expected<int, std::string> spawn_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) {
  std::string path = program.string();
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return static_cast<int>(pid);
}

bool restart_program(core::WorkerThread& listener, const std::expected<std::filesystem::path, std::string>& target,
                     const ProgramSpawner& spawn) {
  listener.request_stop();
  if (listener.joinable()) listener.join();
  if (!target) {
    core::log::error(texts::kRestartNoTarget, {{"err", target.error()}});
    return false;
  }
  auto started = spawn(*target);
  if (!started) {
    core::log::error(texts::kRestartFailed, {{"err", started.error()}, {"path", target->string()}});
    return false;
  }
  core::log::info(texts::kRestartStarted, {{"pid", *started}, {"path", target->string()}});
  return true;
}

}  // namespace tavimo::app
