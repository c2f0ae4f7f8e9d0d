/*
 * Saves the settings when the program ends and then tells the workers to stop. close_window lets
 * the framework storage save and flush first, then runs the hook, which rewrites the settings
 * entry of the file and goes on to the surround worker, the presence channel and the session. A
 * failed save is logged but does not keep the workers from being told.
 */
#include "app/settings/exit_hook.hpp"

#include <thread>

#include "app/settings/storage.hpp"
#include "app/settings/texts.hpp"
#include "core/log.hpp"

namespace tavimo::settings {
namespace {

class ThreadSleeper final : public Sleeper {
public:
  void sleep(core::Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Sleeper& real_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

bool save_on_exit(const std::optional<std::filesystem::path>& folder, const Settings& settings, FileSystem& fs) {
  if (!folder) return false;
  auto file = *folder / std::string(kFileName);
  SettingsMap map;
  // A file that cannot be read leaves the map empty without a log line; one that reads but does
  // not parse is logged, and its other entries are not carried over.
  if (auto text = fs.read_text(file)) {
    if (auto parsed = parse_settings_map(*text)) {
      map = std::move(*parsed);
    } else {
      core::log::warn(texts::kUnreadableWritingCurrent, {{"err", parsed.error().message}});
    }
  }
  auto record = write_settings_text(settings);
  if (!record) {
    core::log::warn(texts::kExitNotSerialized);
    return false;
  }
  map.insert_or_assign(std::string(kSettingsKey), std::move(*record));
  auto text = write_settings_map(map);
  if (!text) {
    core::log::warn(texts::kExitNotSerialized);
    return false;
  }
  if (auto written = write_atomically(fs, *folder, kFileName, *text); !written) {
    core::log::warn(texts::kExitNotWritten, {{"err", written.error()}, {"path", file.string()}});
    return false;
  }
  return true;
}

void ExitHook::run(const Settings& settings) {
  if (has_run_) return;
  // Set before the work starts, so a call arriving from within one of the steps below returns too.
  has_run_ = true;
  save_on_exit(folder_, settings, *fs_);
  if (neighbours_.surround) neighbours_.surround->stop(kSurroundStopTimeout);
  if (neighbours_.presence) neighbours_.presence->send_clear();  // a worker already gone is fine
  if (neighbours_.session && neighbours_.session->try_send_leave()) {
    // Give the session a moment to leave the room; a full or closed channel gets no pause.
    (neighbours_.sleeper ? *neighbours_.sleeper : real_sleeper()).sleep(kLeavePause);
  }
}

void close_window(FrameworkStorage* storage, const Settings& settings, ExitHook& exit_hook) {
  if (storage) {
    save_settings(*storage, settings);
    storage->flush();
  }
  exit_hook.run(settings);
}

}  // namespace tavimo::settings
