/*
 * Holds the process-wide restart flag and replaces the running program with a new copy of itself.
 * The flag is atomic, so one thread may set it while another reads it, and it stays set until it
 * is cleared.
 */
#include "app/restart.hpp"


#include <atomic>
#include <cstring>

#include "app/notifications.hpp"
#include "app/texts.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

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

bool restart_program(core::WorkerThread& listener, const std::expected<std::filesystem::path, std::string>& target,
                     const ProgramSpawner& spawn) {
  listener.request_stop();
  if (listener.joinable()) listener.join();
  // Checked only after the join, so the listener is already stopped when this answers false,
  // whether the target or the spawn failed.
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
