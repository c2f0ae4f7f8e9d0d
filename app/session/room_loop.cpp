// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/room_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "app/session/commands.hpp"
#include "app/session/connect.hpp"
#include "app/session/direct_legs.hpp"
#include "app/session/direct_signalling.hpp"
#include "app/session/media_routes.hpp"
#include "app/session/packet_writer.hpp"
#include "app/session/room_session.hpp"
#include "app/session/server_messages.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "app/session/time_limit.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using K = SessionError::Kind;

namespace {

// What the websocket reader hands to the loop: an item, or that a Ping or Pong frame arrived.
struct ControlFrameSeen {};
using WsEvent = std::variant<ControlFrameSeen, std::expected<WsItem, SessionError>>;

// Runs the visit to a joined room until the user leaves or an error ends it. Each turn of
// room_loop_turns advances a live change, checks silence and keepalive, drives the legs, then
// takes one item from whichever source is ready, or sleeps until the earliest deadline. The
// handlers work on the shared SessionState one after the other, except a transmission start, which
// runs as a task of its own while commands are held back. The websocket reader is a separate task
// too and feeds the loop through a queue.
asio::awaitable<void> websocket_reader(std::shared_ptr<SignalingConnection> ws,
                                       std::shared_ptr<LoopQueue<WsEvent>> events) {
  for (;;) {
    auto item = co_await ws->read();
    // Worked out before the move below empties `item`. An error or an item that is not text is
    // still sent on, so the loop learns why the reading stopped.
    bool last = !item || !std::holds_alternative<WsText>(*item);
    // A refused send ends the reader; ReaderGuard closes the queue when the loop ends.
    if (!co_await events->send(WsEvent{std::move(item)})) co_return;
    if (last) co_return;
  }
}

// The values serve as indices for poll_branches and as bits of its mask. A new branch needs a case
// in `ready`, one in the handling switch, and a kLoopBranches that counts it.
enum Branch : int {
  kCommand = 0,
  kInput,
  kCursor,
  kController,
  kServer,
  kDatagram,
  kPrepared,
  kPackets,
  kMixerPackets,
  kBus,
  kDeadline,
};

struct Timers {
  core::Instant last_tick;
  core::Instant last_ping;
  core::Instant last_rx;
  core::Duration silence_limit = 45s;
  // Set by the first Ping or Pong frame of this run. Until then the silence limit cannot end the
  // visit.
  bool silence_armed = false;
  bool silence_notice_given = false;
  // A closed input queue would report its end on each poll and keep the loop from sleeping, so the
  // branch is masked once this is set.
  bool input_closed = false;
};

// Pending watches count as work even before they have a stream, so the 500 ms tick keeps running
// for them.
bool has_leg_work(SessionState& state) {
  return (state.reception && !state.reception->streams().empty()) || (state.transmit && state.transmit->transmitting()) ||
         !state.pending_watches.empty();
}

// The `true` only marks success; the loop looks at the error alone.
asio::awaitable<std::expected<bool, SessionError>> ping_task(SignalingConnection& ws) {
  auto r = co_await ws.ping();
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return true;
}

// The leave sequence: stop the media, say `leave`, leave the room, post "saiu da sala".
asio::awaitable<void> leave_sequence(SessionState& state) {
  if (state.transmit) co_await state.transmit->stop_transmission(true);
  if (state.reception) co_await state.reception->stop_all_watching();
  if (state.websocket) {
    auto sent = co_await send_to_server(state, protocol::ClientMessage{protocol::ClientMessage::Leave{}});
    // A failed send is only logged, so the local clean-up below still happens on a dead
    // connection.
    if (!sent) core::log::warn("leave not sent", {{"err", sent.error().to_string()}});
  }
  co_await leave_room(state);
  state.post_line(std::string(texts::kLeftRoom));
}

// Gives a datagram to the peer of the leg it arrived on. The leg may have closed while the
// datagram sat in the queue, so one without a matching leg or peer is dropped quietly.
void route_datagram(SessionState& state, Datagram d) {
  client::Peer* peer = nullptr;
  switch (d.leg.kind) {
    case Leg::Kind::Publish:
      if (auto* tx = state.transmit ? state.transmit->core() : nullptr; tx && tx->peer) peer = &*tx->peer;
      break;
    case Leg::Kind::Direct:
      if (state.switches.drop) return;
      if (auto* tx = state.transmit ? state.transmit->core() : nullptr) {
        // Direct legs are told apart by epoch, the id handle_prepared_connection gave to their
        // socket readers.
        for (auto& c : tx->direct)
          if (c.epoch == d.leg.id && c.peer) peer = &*c.peer;
      }
      break;
    case Leg::Kind::Watch:
      if (auto* leg = state.reception ? state.reception->leg(d.leg.id) : nullptr; leg && leg->peer) {
        // A leg on a direct route receives on its direct peer.
        if (state.switches.drop && (leg->pending_direct || leg->direct_up)) return;
        peer = &*leg->peer;
      }
      break;
  }
  if (!peer) return;
  auto r = peer->handle_datagram(d.from, d.bytes);
  // A datagram the peer refuses is logged and the leg goes on; it never ends the loop.
  if (!r) core::log::debug("datagram rejeitado", {{"err", r.error().to_string()}, {"source", d.from.to_string()}});
}

// Only the default case can set `restart_reason`: the end of the stream and errors give a text,
// other message types leave it empty. The caller does the restart, since this function is no
// coroutine and cannot await it.
void handle_bus(SessionState& state, const BusMessage& message, std::optional<std::string>& restart_reason) {
  GstMessage* m = message.get();
  switch (GST_MESSAGE_TYPE(m)) {
    case GST_MESSAGE_ELEMENT:
      if (auto level = level_message_values(m)) {
        status_set_audio_level(state.status, *level);
        state.repaint();
      } else if (const auto* s = gst_message_get_structure(m)) {
        core::log::debug("bus element message", {{"structure", gst_structure_get_name(s)}});
      }
      break;
    case GST_MESSAGE_WARNING: {
      GError* error = nullptr;
      // The parse hands over a GError that belongs to this code, so it is freed after its text has
      // been formatted into the log line.
      gst_message_parse_warning(m, &error, nullptr);
      core::log::warn(fmt::format(fmt::runtime(texts::kGstLog), error ? error->message : ""));
      if (error) g_error_free(error);
      break;
    }
    default: restart_reason = bus_restart_reason(m); break;
  }
}

// A transmission's start (its pipeline and mixer start on the blocking pool and may take seconds) runs
// beside the loop, which meanwhile keeps the keepalive, the websocket and the legs going. Commands wait
// in their queue until it is done, so they still run one after the other.
struct StartInProgress {
  bool running = false;
};

// Takes the command by value, as the task outlives the loop turn that spawned it. It uses `state`
// by reference, which holds because room_loop does not return while `running` is set.
asio::awaitable<void> run_start(SessionState& state, SessionCommand command, std::shared_ptr<StartInProgress> start,
                                LoopWaker waker) {
  // The start posts its own failures; what it returns is always a success.
  auto r = co_await handle_command(state, std::move(command));
  if (!r) core::log::warn("transmission start", {{"err", r.error().to_string()}});
  // Cleared before the wake, so the woken loop sees the start as done and polls commands again.
  start->running = false;
  waker();
}

// A start command that comes while a transmission already runs is not split off; it goes through
// handle_command within the loop's own turn.
bool starts_a_transmission(SessionState& state, const SessionCommand& command) {
  return std::holds_alternative<command::StartTransmission>(command) && state.transmit &&
         !state.transmit->transmitting();
}

}  // namespace

std::optional<std::string> bus_restart_reason(GstMessage* m) {
  switch (GST_MESSAGE_TYPE(m)) {
    case GST_MESSAGE_EOS: return std::string(texts::kCaptureEnded);
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      gst_message_parse_error(m, &error, &debug);
      // The source and its name may both be null, in which case the text says "pipeline". The name
      // is borrowed from the source object, while `error` and `debug` are owned and freed below.
      const char* source = GST_MESSAGE_SRC(m) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(m)) : nullptr;
      auto reason = fmt::format(fmt::runtime(texts::kGstErrorAt), error ? error->message : "", source ? source : "pipeline");
      core::log::warn(fmt::format(fmt::runtime(texts::kGstLog), reason), {{"debug", debug ? debug : ""}});
      if (error) g_error_free(error);
      g_free(debug);
      return reason;
    }
    default: return std::nullopt;
  }
}

// Turns a prepared direct connection into a leg with an offer sent to the server, or reports to
// the server that it failed. Results for a watched stream take the other path at once.
asio::awaitable<std::expected<void, SessionError>> handle_prepared_connection(
    SessionState& state, std::unique_ptr<PreparedConnection> prepared) {
  if (prepared->watch_stream) co_return co_await handle_prepared_watch_direct(state, std::move(prepared));
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  if (!state.room || !tx) co_return std::expected<void, SessionError>{};
  // The pair of epoch and viewer must still be pending. A result whose request was withdrawn is
  // dropped here, and so is a second result for the same entry, since the first one erases it.
  auto wanted = std::find(tx->pending_direct.begin(), tx->pending_direct.end(),
                          std::pair{prepared->epoch, prepared->viewer});
  if (wanted == tx->pending_direct.end()) co_return std::expected<void, SessionError>{};
  tx->pending_direct.erase(wanted);
  auto own = state.room->own_session;
  auto epoch = prepared->epoch;
  std::expected<std::string, std::string> offer = std::unexpected(std::string());
  // A failed preparation and a failed offer both end up as the error in `offer`, so a single path
  // below tells the user and the server.
  if (!prepared->outcome) {
    offer = std::unexpected(prepared->outcome.error().to_string());
  } else if (auto sdp = prepared->outcome->peer.create_offer(rtc::Direction::SendOnly, tx->request.preset.audio, {});
             !sdp) {
    offer = std::unexpected(sdp.error().to_string());
  } else {
    offer = std::move(*sdp);
  }
  if (!offer) {
    state.post_line(fmt::format(fmt::runtime(texts::kDirectNoLeg), epoch, offer.error()));
    // Named: g++ 12 destroys a temporary in a co_await's arguments twice.
    protocol::ClientMessage failed{protocol::ClientMessage::P2pFailed{own, epoch}};
    co_return co_await send_to_server(state, std::move(failed));
  }
  auto& ready = *prepared->outcome;
  DirectConnection connection;
  connection.epoch = epoch;
  connection.viewer = prepared->viewer;
  // The sockets are taken from `ready.peer`, so the readers must be spawned before the next line
  // moves that peer away.
  connection.readers = spawn_socket_readers(state.executor, ready.peer.sockets(), Leg::direct(epoch), state.datagrams);
  connection.peer.emplace(std::move(ready.peer));
  connection.set_up_at = state.clock.now();
  tx->direct.push_back(std::move(connection));
  // The clamp runs when an addition brings the list to exactly two: going from one to two direct
  // legs lowers the limit if needed, going from two to three skips this.
  if (tx->direct.size() == 2) {
    if (auto limit = state.transmit->clamp_egress_bitrate()) {
      status_set_uplink(state.status, limit->second);
      state.repaint();
    }
  }
  // Only the peer was moved out of `ready`, so its lines are still there to post.
  for (auto& line : ready.lines) state.post_line(std::move(line));
  state.post_line(fmt::format(fmt::runtime(texts::kDirectOfferSent), epoch, member_label(state.status, prepared->viewer)));
  state.transmit->note_direct_watchers();
  // Named first: g++ 12 destroys a temporary with heap parts in a co_await's argument list twice.
  protocol::ClientMessage message{protocol::ClientMessage::P2pOffer{own, epoch, std::move(*offer)}};
  // A failed send is returned as an error, which ends the loop; the leg is already in `direct` by
  // then.
  co_return co_await send_to_server(state, std::move(message));
}

// The loop itself; room_loop waits for a start under way after it ends.
static asio::awaitable<std::expected<void, SessionError>> room_loop_turns(
    SessionState& state, core::Receiver<SessionCommand>& commands, const std::shared_ptr<StartInProgress>& start);

asio::awaitable<std::expected<void, SessionError>> room_loop(SessionState& state,
                                                             core::Receiver<SessionCommand>& commands) {
  // Shared with the run_start task, which clears the flag. The turns read it to hold back
  // commands, and the wait below reads it to know when it may return.
  auto start = std::make_shared<StartInProgress>();
  auto r = co_await room_loop_turns(state, commands, start);
  // A start under way ends first: what follows (a reconnect, leaving the room) finds it done.
  while (start->running) co_await state.timer.wait(std::nullopt);
  co_return r;
}

static asio::awaitable<std::expected<void, SessionError>> room_loop_turns(
    SessionState& state, core::Receiver<SessionCommand>& commands, const std::shared_ptr<StartInProgress>& start) {
  Timers t;
  auto now = state.clock.now();
  // All three start at the present, so the first keepalive is due after 30 s and the silence check
  // first applies after 45 s.
  t.last_tick = t.last_ping = t.last_rx = now;
  std::mt19937 random(std::random_device{}());
  int ready_in_a_row = 0;

  if (!state.websocket) co_return std::unexpected(SessionError::with_text(K::WsClosed, {}));
  auto events = std::make_shared<LoopQueue<WsEvent>>(state.executor, 64);
  auto waker = state.timer.waker();
  // Without this wake an event would sit in the queue until the next deadline, as the loop sleeps
  // on the timer and not on the queue.
  events->on_item([waker] { waker(); });
  // A pointer of its own, so the reader and the guard keep using this connection even if
  // `state.websocket` is reset during the run.
  std::shared_ptr<SignalingConnection> ws = state.websocket;
  // The callback is no coroutine and cannot wait for room in the queue, hence try_push here where
  // the reader awaits send.
  ws->on_control_frame([events] { events->try_push(WsEvent{ControlFrameSeen{}}); });
  auto reader_stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(state.executor, websocket_reader(ws, events),
                 // The signal lives until the reader is done: it may outlive this run (a reconnect).
                 asio::bind_cancellation_slot(reader_stop->slot(), [reader_stop](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
  // Runs on each way out of the loop. It takes back the frame callback, which holds the queue, and
  // closes the queue so that the reader's next send fails and ends that task.
  struct ReaderGuard {
    std::shared_ptr<LoopQueue<WsEvent>> events;
    std::shared_ptr<SignalingConnection> ws;
    ~ReaderGuard() {
      ws->on_control_frame({});
      events->close();
    }
  } guard{events, ws};

  for (;;) {
    // A pending live change: at its swap the new pipeline's buffered packets go out first, in order.
    if (state.transmit && state.transmit->transmitting()) {
      auto buffered = co_await state.transmit->advance_live_change();
      for (auto& packet : buffered) {
        auto r = co_await handle_direct_leg_event(state, std::move(packet));
        if (!r) co_return std::unexpected(std::move(r.error()));
      }
    }
    now = state.clock.now();
    // Silence and keepalive.
    if (now - t.last_rx >= t.silence_limit) {
      if (t.silence_armed) co_return std::unexpected(SessionError::with_text(K::Timeout, std::string(texts::kStepSilence)));
      if (!t.silence_notice_given) {
        core::log::info("nenhum ping/pong recebido: detecção de silêncio desligada nesta conexão");
        t.silence_notice_given = true;
      }
    }
    if (now - t.last_ping >= 30s) {
      t.last_ping = now;
      if (!state.websocket) co_return std::unexpected(SessionError::with_text(K::WsClosed, {}));
      auto& sock = *state.websocket;
      // The ping gets 5 s, after which the socket is aborted. No value means the limit passed; a
      // value can still hold the ping's own error, hence the two checks below.
      auto pinged = co_await within(state.clock, 5s, ping_task(sock), [&sock] { sock.abort(); });
      if (!pinged) co_return std::unexpected(SessionError::with_text(K::Timeout, std::string(texts::kStepPing)));
      if (!*pinged) co_return std::unexpected(std::move(pinged->error()));
      // The protocol's own Ping message follows the websocket ping, so each keepalive sends both.
      auto sent = co_await send_to_server(state, protocol::ClientMessage{protocol::ClientMessage::Ping{}});
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }

    // Drive the legs.
    std::optional<core::Instant> next;
    // Keeps the earliest instant offered and ignores none: offers of 12.0 s, none and 11.5 s leave
    // 11.5 s.
    auto earliest = [&](std::optional<core::Instant> at) {
      if (at && (!next || *at < *next)) next = at;
    };
    if (state.transmit && state.transmit->transmitting()) {
      auto r = co_await state.transmit->handle_event();
      if (!r) co_return std::unexpected(std::move(r.error()));
      earliest(*r);
    }
    // Asked again because handle_event was awaited in between and the transmission may have ended
    // during it.
    if (state.transmit && state.transmit->transmitting()) {
      state.transmit->sync_mixer_request();
      if (auto mixer = state.transmit->take_mixer_status()) {
        status_set_mixer_status(state.status, std::move(*mixer));
        state.repaint();
      }
    }
    if (state.reception) {
      for (auto stream : state.reception->streams()) {
        auto r = co_await state.reception->handle_event(stream);
        if (!r) co_return std::unexpected(std::move(r.error()));
        earliest(*r);
      }
      state.reception->release_due(now);
      earliest(state.reception->next_deadline());
    }
    // An idle room skips the tick and wakes for the keepalive. With the last tick at 10 s and a
    // watch begun at 20 s, this offers 10.5 s, which is already past, so the first tick is due at
    // once.
    if (has_leg_work(state)) earliest(t.last_tick + 500ms);
    // Offered without a condition, which is why `next` surely has a value when it is dereferenced
    // below.
    earliest(t.last_ping + 30s);
    if (t.silence_armed) earliest(t.last_rx + t.silence_limit);
    auto deadline = *next;

    // Select.
    if (!state.websocket) co_return std::unexpected(SessionError::with_text(K::WsClosed, {}));
    // After kLoopBudget turns without a sleep the loop posts itself once, so other tasks on the
    // executor, such as the websocket reader, get to run under steady traffic.
    if (ready_in_a_row >= kLoopBudget) {
      ready_in_a_row = 0;
      co_await asio::post(state.executor, asio::use_awaitable);
    }
    // A set bit leaves its branch out of the poll. The packet and bus cases in `ready` use the
    // transmission without a null check, so their bits must be set while there is none.
    std::uint32_t mask = 0;
    if (t.input_closed) mask |= 1u << kInput;
    auto* tx = state.transmit ? state.transmit->core() : nullptr;
    if (!tx) mask |= (1u << kPackets) | (1u << kMixerPackets) | (1u << kBus);
    if (tx && !tx->has_mixer) mask |= 1u << kMixerPackets;
    if (tx && !state.transmit->has_bus()) mask |= 1u << kBus;

    // For commands and input the outer optional says that the branch took something, and an empty
    // inner one says that the queue is closed.
    std::optional<std::optional<SessionCommand>> command;
    std::optional<std::optional<RemoteInputBatch>> input;
    std::optional<CursorUpdate> cursor;
    std::optional<ControllerMessage> controller;
    std::optional<WsEvent> server;
    std::optional<Datagram> datagram;
    std::optional<PreparedItem> prepared;
    std::optional<OutgoingPacket> packet;
    std::optional<BusMessage> bus;
    bool deadline_due = false;
    // Asking a branch also removes its item from the queue into the matching local, so a branch
    // that answers true must be handled in this turn or the item is lost.
    auto ready = [&](int i) -> bool {
      switch (i) {
        case kCommand: {
          auto r = commands.try_recv();
          if (r) command.emplace(std::move(*r));
          else if (r.error() == core::RecvError::Closed) command.emplace(std::nullopt);
          return command.has_value();
        }
        case kInput: {
          auto r = state.input_rx.try_recv();
          if (r) input.emplace(std::move(*r));
          else if (r.error() == core::RecvError::Closed) input.emplace(std::nullopt);
          return input.has_value();
        }
        case kCursor:
          // A closed cursor or controller queue just counts as not ready, so unlike the input
          // branch these need no mask.
          if (auto r = state.cursor_rx.try_recv()) cursor.emplace(std::move(*r));
          return cursor.has_value();
        case kController:
          if (auto r = state.controller_rx.try_recv()) controller.emplace(std::move(*r));
          return controller.has_value();
        case kServer: server = events->try_pop(); return server.has_value();
        case kDatagram: datagram = state.datagrams->try_pop(); return datagram.has_value();
        case kPrepared: prepared = state.prepared->try_pop(); return prepared.has_value();
        case kPackets:
          if (auto r = tx->packets.try_recv()) packet.emplace(std::move(*r));
          return packet.has_value();
        case kMixerPackets:
          if (auto r = tx->mixer_packets.try_recv()) packet.emplace(std::move(*r));
          return packet.has_value();
        case kBus: bus = state.transmit->try_take_bus_message(); return bus.has_value();
        // Compared with the deadline fixed earlier in this turn, the same one the wait sleeps
        // until, so that wait ends with this branch ready.
        case kDeadline: deadline_due = state.clock.now() >= deadline; return deadline_due;
      }
      return false;
    };
    std::optional<int> branch;
    // A wake can come with nothing to take, so only the poll is repeated and the legs are not
    // driven again until a branch has been handled.
    for (;;) {
      // Commands wait while a start runs; it may end during the wait.
      const std::uint32_t masked = start->running ? mask | (1u << kCommand) : mask;
      // The starting branch is drawn anew for each poll, so a source that is ready all the time,
      // such as datagrams, does not keep shutting out those after it.
      branch = poll_branches(kLoopBranches, masked, random() % kLoopBranches, ready);
      if (branch) break;
      // The sleep lets other tasks run, so the budget starts over.
      ready_in_a_row = 0;
      co_await state.timer.wait(deadline);
    }
    ++ready_in_a_row;

    // Handle.
    switch (*branch) {
      case kCommand: {
        // A closed command queue counts as a leave. This is the one exit with a success; the
        // others return an error.
        if (!*command || std::holds_alternative<command::Leave>(**command)) {
          co_await leave_sequence(state);
          co_return std::expected<void, SessionError>{};
        }
        if (starts_a_transmission(state, **command)) {
          // Set before the spawn, so the next poll already holds commands back, whether or not the
          // task has begun.
          start->running = true;
          asio::co_spawn(state.executor, run_start(state, std::move(**command), start, state.timer.waker()),
                         [](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                         });
          break;
        }
        auto r = co_await handle_command(state, std::move(**command));
        if (!r) co_return std::unexpected(std::move(r.error()));
        break;
      }
      case kInput:
        if (!*input) t.input_closed = true;
        else forward_input_batch(state, std::move(**input));
        break;
      case kCursor: co_await forward_cursor(state, std::move(*cursor)); break;
      case kController: co_await forward_controller_message(state, std::move(*controller)); break;
      case kServer: {
        if (std::holds_alternative<ControlFrameSeen>(*server)) {
          // The first control frame both renews the time and arms the limit, so the full 45 s run
          // from this frame.
          t.last_rx = state.clock.now();
          if (!t.silence_armed) {
            t.silence_armed = true;
            core::log::info("ping/pong recebido: detecção de silêncio ligada");
          }
          break;
        }
        auto& item = std::get<1>(*server);
        if (!item) co_return std::unexpected(std::move(item.error()));
        // The end of the connection is no sign of life and does not renew the time, though it is
        // still passed to the parser.
        if (!std::holds_alternative<WsEnd>(*item)) t.last_rx = state.clock.now();
        auto frame = parse_server_frame(*item);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        // A frame that parses to something other than a server message has renewed the time above
        // and needs nothing more.
        if (auto* message = std::get_if<protocol::ServerMessage>(&*frame)) {
          auto r = co_await handle_server_message(state, std::move(*message));
          if (!r) co_return std::unexpected(std::move(r.error()));
        }
        break;
      }
      case kDatagram:
        // What else waits goes to the stacks too before the legs are polled again.
        route_datagram(state, std::move(*datagram));
        // One datagram was routed just above, hence the minus one: a turn hands over at most
        // kReaderBatch of them.
        take_datagram_batch(*state.datagrams, kReaderBatch - 1, [&](Datagram d) { route_datagram(state, std::move(d)); });
        break;
      case kPrepared: {
        auto r = std::holds_alternative<PreparedMediaRoute>(*prepared)
                     ? co_await handle_prepared_media_route(state, std::get<PreparedMediaRoute>(std::move(*prepared)))
                     : co_await handle_prepared_connection(state, std::get<std::unique_ptr<PreparedConnection>>(std::move(*prepared)));
        if (!r) co_return std::unexpected(std::move(r.error()));
        break;
      }
      // Both branches fill the same `packet`, so video pipeline and mixer packets share one
      // handler and one error path.
      case kPackets:
      case kMixerPackets: {
        auto r = co_await handle_outgoing_packet(state, std::move(*packet));
        if (!r) co_return std::unexpected(std::move(r.error()));
        break;
      }
      case kBus: {
        std::optional<std::string> restart;
        handle_bus(state, *bus, restart);
        if (restart && state.transmit) co_await state.transmit->restart_capture(std::move(*restart));
        break;
      }
      case kDeadline: {
        // Read again, because the loop may have slept since the top of the turn and the peers need
        // the present time.
        now = state.clock.now();
        if (auto* c = state.transmit ? state.transmit->core() : nullptr) {
          // The three kinds of leg fail differently: an error on the publishing peer ends the
          // loop, a direct leg falls back to the SFU, and a watch leg is only logged.
          if (c->peer) {
            auto r = c->peer->handle_timeout(now);
            if (!r) co_return std::unexpected(SessionError::from_leg(std::move(r.error())));
          }
          // Gathered first and handed over after the loop, so the fallback can change `direct`
          // without upsetting this iteration.
          std::vector<FailedDirect> failed;
          for (auto& d : c->direct) {
            if (!d.peer) continue;
            if (auto r = d.peer->handle_timeout(now); !r) failed.push_back({d.epoch, r.error().to_string()});
          }
          if (auto fell = co_await fall_back_to_sfu(state, std::move(failed)); !fell)
            co_return std::unexpected(std::move(fell.error()));
        }
        if (state.reception) {
          for (auto stream : state.reception->streams()) {
            auto* leg = state.reception->leg(stream);
            if (!leg || !leg->peer) continue;
            if (auto r = leg->peer->handle_timeout(now); !r)
              core::log::warn("timeout da perna de assistir", {{"err", r.error().to_string()}});
          }
        }
        // Peer timeouts wake this branch too, so the tick checks its own interval: a wake 120 ms
        // after the last tick runs only the timeouts above.
        if (now - t.last_tick >= 500ms) {
          t.last_tick = now;
          auto r = co_await leg_tick(state, now);
          if (!r) co_return std::unexpected(std::move(r.error()));
        }
        break;
      }
      default: break;
    }
  }
}

}  // namespace tavimo::session
