#pragma once
// Discord rich presence: what the program shows on the user's Discord profile, kept up to date by the
// "presence" worker through the local Discord client (at most one change per 15 s, one connection
// attempt per 30 s, an unchanged activity refreshed every 60 s).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.hpp"
#include "core/queue.hpp"
#include "core/worker.hpp"

namespace tavimo::platform {
class DiscordClient;
}

namespace tavimo::app {

struct PresenceState {
  std::optional<std::int64_t> started_at{};  // Unix seconds when the current room was entered
  std::optional<std::string> watch_link{};   // the room's watch page, while in a room
  std::optional<std::string> watching{};   // name of the member being watched
  std::uint64_t members = 0;
  std::uint64_t watchers = 0;
  bool transmitting = false;

  bool operator==(const PresenceState&) const = default;
};

struct PresenceUpdate {
  PresenceState state;
};
struct PresenceClear {};
struct PresenceStop {};
using PresenceCommand = std::variant<PresenceUpdate, PresenceClear, PresenceStop>;

struct ActivityText {
  std::string details;
  std::string state;
};
ActivityText presence_activity_text(const PresenceState& state);
// At most 128 characters: a longer text keeps its first 127 and ends with "…".
std::string clamp_presence_text(std::string_view text);
// The activity object sent to Discord.
std::string presence_activity_json(const PresenceState& state);

// "{scheme}://{host}/?room={room}": https, or http for a ws or http server; trailing "/" dropped.
std::string presence_watch_link(std::string_view server, std::string_view room);

// The worker's decisions, apart from its thread and queue so they can run on any clock.
class PresenceMachine {
public:
  explicit PresenceMachine(platform::DiscordClient& client) : client_(client) {}

  // One pass at `now`: connects or sends what is due; returns how long to wait for the next command.
  core::Duration pass(core::Instant now);
  // Applies a command; false for Stop.
  bool apply(const PresenceCommand& command);
  // Ending: clears the activity when connected and closes the connection.
  void finish();

  bool connected() const { return connected_; }

private:
  enum class Handed { Unrecorded, Cleared, State };

  core::Duration connect(core::Instant now);
  core::Duration send(core::Instant now, const std::optional<PresenceState>& what);

  platform::DiscordClient& client_;
  std::optional<PresenceState> wanted_;
  Handed handed_ = Handed::Unrecorded;
  PresenceState last_;
  bool connected_ = false;
  std::optional<core::Instant> last_update_;
  std::optional<core::Instant> last_connect_;
};

// Runs until Stop or until every sender is gone.
void presence_worker(core::Receiver<PresenceCommand> commands, platform::DiscordClient& client,
                     const core::Clock& clock = core::system_clock());

// Starts the "presence" thread on its own and returns the queue's sender; when the thread cannot be
// started the sender is returned all the same.
core::Sender<PresenceCommand> start_presence();

// The same worker with its thread kept, for a caller that must wait for the final clear.
struct PresenceThread {
  core::Sender<PresenceCommand> sender;
  core::WorkerThread thread;
};
PresenceThread start_presence_thread();

}  // namespace tavimo::app
