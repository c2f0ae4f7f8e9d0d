/*
 * Keeps the user's Discord activity in step with the program from a worker thread. Callers put
 * commands in a queue; presence_worker runs a pass, waits for a command for as long as that pass
 * asked, applies it and passes again. The machine stores the wanted state apart from the last one
 * handed over, so several updates inside a rate limit collapse into the newest. A zero wait means
 * that more may be due at once. Stop, or the loss of every sender, ends the loop and clears the
 * activity if connected.
 */
#include "app/presence.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <thread>

#include "app/builtin.hpp"
#include "app/texts.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/discord_ipc.hpp"
#include "platform/folders.hpp"

namespace tavimo::app {
using namespace std::chrono_literals;

namespace {

constexpr core::Duration kSendInterval = 15s;
constexpr core::Duration kConnectInterval = 30s;
constexpr core::Duration kRefresh = 60s;
constexpr core::Duration kIdleWait = 3600s;

std::string room_count_text(std::uint64_t members) {
  if (members < 2) return texts::kPresenceAlone;
  return fmt::format(fmt::runtime(texts::kPresenceMembers), members);
}

void log_reply(const platform::IpcFrame& reply) {
  // The false argument makes bad JSON yield a discarded value instead of an exception; that value
  // is not an object, so it takes the info branch.
  auto json = nlohmann::json::parse(reply.json, nullptr, false);
  bool refused = json.is_object() && json.contains("evt") && json["evt"].is_string() && json["evt"] == "ERROR";
  if (refused) core::log::warn(texts::kPresenceRefused, {{"reply", reply.json}});
  else core::log::info(texts::kPresenceAccepted, {{"opcode", reply.opcode}, {"reply", reply.json}});
}

}  // namespace

std::string clamp_presence_text(std::string_view text) {
  std::string valid = core::to_valid_utf8(text);
  if (core::count_scalars(valid) <= 128) return valid;
  std::size_t pos = 0;
  // The text was repaired to valid UTF-8 and has at least 129 characters here, so 127 decodes
  // cannot fail; their lengths add up to a byte offset. Cutting there and adding the ellipsis
  // turns 129 characters into 128.
  for (int i = 0; i < 127; ++i) pos += core::decode_utf8(valid, pos)->length;
  return valid.substr(0, pos) + "…";
}

ActivityText presence_activity_text(const PresenceState& s) {
  ActivityText t;
  if (s.transmitting) {
    t.details = texts::kPresenceTransmitting;
    if (s.watchers == 0) t.state = texts::kPresenceNoWatchers;
    else if (s.watchers == 1) t.state = texts::kPresenceOneWatcher;
    else t.state = fmt::format(fmt::runtime(texts::kPresenceWatchers), s.watchers);
  } else {
    if (s.watching) t.details = fmt::format(fmt::runtime(texts::kPresenceWatching), *s.watching);
    else if (s.watch_link) t.details = texts::kPresenceInRoom;
    else t.details = texts::kPresenceWaiting;
    t.state = room_count_text(s.members);
  }
  t.details = clamp_presence_text(t.details);
  t.state = clamp_presence_text(t.state);
  return t;
}

std::string presence_activity_json(const PresenceState& s) {
  ActivityText text = presence_activity_text(s);
  core::JsonWriter w;
  w.begin_object().key("details").string(text.details).key("state").string(text.state);
  if (s.started_at) w.key("timestamps").begin_object().key("start").integer(*s.started_at).end_object();
  w.key("assets").begin_object().key("large_image").string("tavimo").key("large_text").string("tavimo").end_object();
  if (s.watch_link) {
    w.key("buttons").begin_array().begin_object();
    w.key("label").string(texts::kPresenceButton).key("url").string(*s.watch_link);
    w.end_object().end_array();
  }
  w.end_object();
  return w.take();
}

std::string presence_watch_link(std::string_view server, std::string_view room) {
  std::string_view scheme = "https";
  std::string_view rest = server;
  if (auto sep = server.find("://"); sep != std::string_view::npos) {
    std::string_view given = server.substr(0, sep);
    // ws and http map to http; wss, https and any other scheme keep the default https.
    if (given == "ws" || given == "http") scheme = "http";
    rest = server.substr(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return fmt::format("{}://{}/?room={}", scheme, rest, room);
}

core::Duration PresenceMachine::pass(core::Instant now) {
  if (!wanted_) {
    // Nothing to show: clear what Discord may still show, but never connect only for that.
    if (connected_ && handed_ != Handed::Cleared) return send(now, std::nullopt);
    return kIdleWait;
  }
  if (!connected_) return connect(now);
  // last_ counts only while handed_ is State, so after a connect or a clear the state goes out
  // even if it equals last_.
  if (handed_ != Handed::State || last_ != *wanted_) return send(now, wanted_);
  // Has a value here, since send records the time before it can put handed_ to State. 20 s after
  // an update the wait returned is 40 s.
  auto since = now - *last_update_;
  if (since >= kRefresh) return send(now, wanted_);
  return kRefresh - since;
}

core::Duration PresenceMachine::connect(core::Instant now) {
  if (last_connect_ && now - *last_connect_ < kConnectInterval) return kConnectInterval - (now - *last_connect_);
  // Recorded before the result is known, so failed attempts count too: a pass 10 s later gets a
  // wait of 20 s.
  last_connect_ = now;
  auto r = client_.connect();
  if (r) {
    core::log::info(texts::kPresenceConnected);
    connected_ = true;
    handed_ = Handed::Unrecorded;
    return core::Duration::zero();
  }
  if (r.error().kind == platform::IpcError::Kind::NotRunning) core::log::debug(texts::kPresenceNoDiscord);
  else core::log::warn(texts::kPresenceError, {{"err", r.error().message}});
  return kConnectInterval;
}

core::Duration PresenceMachine::send(core::Instant now, const std::optional<PresenceState>& what) {
  if (last_update_ && now - *last_update_ < kSendInterval) return kSendInterval - (now - *last_update_);
  // Clears and failed sends use up the 15 s as well.
  last_update_ = now;
  std::optional<std::string> activity;
  if (what) activity = presence_activity_json(*what);
  if (auto r = client_.set_activity(activity); !r) {
    core::log::warn(texts::kPresenceLost, {{"err", r.error()}});
    client_.close();
    connected_ = false;
    handed_ = Handed::Unrecorded;
    // The next pass then goes to connect, which still honours the 30 s between attempts, or idles
    // if nothing is wanted.
    return core::Duration::zero();
  }
  // A missing or refusing reply is not a failed send; handed_ advances all the same.
  if (auto reply = client_.read_frame()) log_reply(*reply);
  if (what) {
    handed_ = Handed::State;
    last_ = *what;
  } else {
    handed_ = Handed::Cleared;
  }
  return core::Duration::zero();
}

bool PresenceMachine::apply(const PresenceCommand& command) {
  if (const auto* u = std::get_if<PresenceUpdate>(&command)) {
    wanted_ = u->state;
    return true;
  }
  if (std::holds_alternative<PresenceClear>(command)) {
    wanted_.reset();
    return true;
  }
  return false;
}

// The clear skips the 15 s limit, and its result is ignored because the connection closes right
// after.
void PresenceMachine::finish() {
  if (!connected_) return;
  (void)client_.set_activity(std::nullopt);
  client_.close();
  connected_ = false;
}

void presence_worker(core::Receiver<PresenceCommand> commands, platform::DiscordClient& client,
                     const core::Clock& clock) {
  PresenceMachine machine(client);
  while (true) {
    core::Duration wait = machine.pass(clock.now());
    auto command = commands.recv_for(wait);
    if (!command) {
      if (command.error() == core::RecvError::Timeout) continue;
      break;  // every sender is gone
    }
    if (!machine.apply(*command)) break;
  }
  machine.finish();
}

namespace {

auto presence_body(core::Receiver<PresenceCommand> rx) {
  return [rx = std::move(rx)](auto&&...) mutable {
    // Built inside the thread's body because the machine holds only a reference; the client must
    // outlive presence_worker.
    platform::IpcDiscordClient client(platform::runtime_dir(), kDiscordApplicationId);
    presence_worker(std::move(rx), client);
  };
}

auto unbounded_presence_channel() {
  return core::make_channel<PresenceCommand>(std::numeric_limits<std::size_t>::max());
}

}  // namespace

core::Sender<PresenceCommand> start_presence() {
  auto [tx, rx] = unbounded_presence_channel();
  try {
    std::thread([body = presence_body(std::move(rx))]() mutable {
      core::set_current_thread_name("presence");
      body();
    }).detach();
  } catch (const std::system_error&) {
    // What is sent is then never shown; nothing else depends on it.
  }
  return tx;
}

PresenceThread start_presence_thread() {
  auto [tx, rx] = unbounded_presence_channel();
  PresenceThread out{std::move(tx), {}};
  try {
    // If the start fails, thread stays empty and the sender is still returned. The body ignores
    // its arguments, so ending it takes a Stop or dropping the senders before waiting on the
    // thread.
    out.thread = core::WorkerThread("presence", presence_body(std::move(rx)));
  } catch (const std::system_error&) {
  }
  return out;
}

}  // namespace tavimo::app
