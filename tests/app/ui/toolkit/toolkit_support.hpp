/*
 * Lets a test run an application with a working exit hook but no real session and no real waiting.
 * The file system and the session append to the same list when they are given the same one, which
 * makes the order of writes and the leave visible. Neither owns the list, so it must outlive them.
 */
#pragma once
// A small application for the shell tests and a file system that logs what the storage writes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings/exit_hook.hpp"
#include "app/settings/file_system.hpp"
#include "app/settings/settings.hpp"
#include "app/ui/toolkit/shell.hpp"

namespace tavimo::test {

// Every write and replace the storage makes, with the exit hook's leave in the same log.
class LoggingFileSystem final : public settings::FileSystem {
public:
  explicit LoggingFileSystem(std::vector<std::string>& log) : log_(&log) {}
  std::expected<void, std::string> write_synced(const std::filesystem::path& file, std::string_view text) override {
    // The entry is added before the real call, so a failed write is logged too. Only the file name
    // is kept, which makes entries independent of the folder.
    log_->push_back("write " + file.filename().string());
    return settings::real_file_system().write_synced(file, text);
  }
  std::expected<void, std::string> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    log_->push_back("replace " + to.filename().string());
    return settings::real_file_system().replace(from, to);
  }

private:
  std::vector<std::string>* log_;
};

class LoggingSession final : public settings::SessionChannel {
public:
  explicit LoggingSession(std::vector<std::string>& log) : log_(&log) {}
  bool try_send_leave() override {
    log_->push_back("leave");
    return true;
  }

private:
  std::vector<std::string>* log_;
};

class NoSleep final : public settings::Sleeper {
public:
  // Returns at once, so waits made through this sleeper take no time.
  void sleep(core::Duration) override {}
};

// Runs `on_update` each frame and records the raw events its hook saw.
class ScriptedApp final : public ui::Application {
public:
  ScriptedApp(std::optional<std::filesystem::path> folder, std::vector<std::string>& log, settings::FileSystem& fs)
      : session_(log), exit_hook_(std::move(folder), settings::ExitNeighbours{nullptr, nullptr, &session_, &sleeper_}, fs) {}

  void raw_input_hook(ui::UiContext&, ui::RawInput& input) override {
    // The events are copied before on_hook runs, because it may change or clear them.
    for (const auto& e : input.events) seen.push_back(e);
    if (on_hook) on_hook(input);
  }
  void update(ui::UiContext& ctx) override {
    ++frames;
    if (on_update) on_update(ctx);
  }
  const settings::Settings& settings() const override { return settings_; }
  settings::ExitHook& exit_hook() override { return exit_hook_; }
  std::array<float, 4> clear_color() const override { return clear; }

  std::function<void(ui::UiContext&)> on_update;
  std::function<void(ui::RawInput&)> on_hook;
  std::vector<ui::RawEvent> seen;
  int frames = 0;
  // Dividing by 255 makes these exact 8-bit colours, so a screen pixel can be compared with 0x10,
  // 0x12 and 0x14.
  std::array<float, 4> clear{0x10 / 255.0f, 0x12 / 255.0f, 0x14 / 255.0f, 1.0f};

private:
  settings::Settings settings_;
  LoggingSession session_;
  NoSleep sleeper_;
  // Receives the addresses of session_ and sleeper_, so it stays declared after them and is
  // destroyed first.
  settings::ExitHook exit_hook_;
};

}  // namespace tavimo::test
