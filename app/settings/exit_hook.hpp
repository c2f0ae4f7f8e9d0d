#pragma once
// The application's exit hook: the atomic save of "app.ron", then the workers told to stop.
#include <chrono>
#include <filesystem>
#include <optional>

#include "app/settings/file_system.hpp"
#include "app/settings/settings.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::settings {

class FrameworkStorage;

// The neighbours the exit hook talks to.
class SurroundWorker {
public:
  virtual ~SurroundWorker() = default;
  // Returns at once when the worker never started; otherwise waits at most `timeout` for its answer.
  virtual void stop(std::chrono::milliseconds timeout) = 0;
};

class PresenceChannel {
public:
  virtual ~PresenceChannel() = default;
  // Sends the message that clears the activity; false when the worker has ended.
  virtual bool send_clear() = 0;
};

class SessionChannel {
public:
  virtual ~SessionChannel() = default;
  // Try-sends the leave command; false when the channel is full or closed (the command is dropped).
  virtual bool try_send_leave() = 0;
};

// The session's command channel: `leave` is copied onto it with a try-send.
template <class Command>
class SessionCommandChannel final : public SessionChannel {
public:
  SessionCommandChannel(core::Sender<Command> sender, Command leave)
      : sender_(std::move(sender)), leave_(std::move(leave)) {}
  bool try_send_leave() override { return sender_.try_send(leave_).has_value(); }

private:
  core::Sender<Command> sender_;
  Command leave_;
};

class Sleeper {
public:
  virtual ~Sleeper() = default;
  virtual void sleep(core::Duration duration) = 0;
};

Sleeper& real_sleeper();

struct ExitNeighbours {
  SurroundWorker* surround = nullptr;  // null: none of these was ever started
  PresenceChannel* presence = nullptr;
  SessionChannel* session = nullptr;
  Sleeper* sleeper = nullptr;  // null: the real one
};

inline constexpr std::chrono::milliseconds kSurroundStopTimeout{500};
inline constexpr std::chrono::milliseconds kLeavePause{300};

// Writes the settings into "app.ron" through "app.ron.tmp", keeping the file's other entries when it
// reads as a map. Nothing happens without a storage folder. True when the file was replaced.
bool save_on_exit(const std::optional<std::filesystem::path>& folder, const Settings& settings, FileSystem& fs);

class ExitHook {
public:
  ExitHook(std::optional<std::filesystem::path> folder, ExitNeighbours neighbours,
           FileSystem& fs = real_file_system())
      : folder_(std::move(folder)), neighbours_(neighbours), fs_(&fs) {}

  // The save, then the surround worker, the presence worker and the session. Runs once: a second call
  // (the window closing after the application already ran it) returns at once.
  void run(const Settings& settings);
  bool has_run() const { return has_run_; }

private:
  std::optional<std::filesystem::path> folder_;
  ExitNeighbours neighbours_;
  FileSystem* fs_;
  bool has_run_ = false;
};

// The end of the window: the framework's final save and flush come first, so the exit hook's write is
// the last one and nothing later writes "app.ron" with older settings.
void close_window(FrameworkStorage* storage, const Settings& settings, ExitHook& exit_hook);

}  // namespace tavimo::settings
