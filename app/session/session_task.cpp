// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <thread>

#include "app/session/connect.hpp"
#include "app/session/local_address.hpp"
#include "app/session/room_session.hpp"
#include "app/session/session.hpp"
#include "app/session/session_state.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "core/log.hpp"
#include "core/worker.hpp"

namespace tavimo::session {

namespace asio = boost::asio;

// --- State -----------------------------------------------------------------------------------

SessionState::SessionState(const asio::any_io_executor& ex, SessionStart s, StatusWriter writer,
                           core::Receiver<RemoteInputBatch> input, core::Sender<RemoteInputBatch> input_sender,
                           std::shared_ptr<detail::WakeState> wake)
    : executor(ex),
      clock(*s.clock),
      timer(ex, *s.clock, std::move(wake)),
      start(std::move(s)),
      status(std::move(writer)),
      repaint_now(start.repaint_now),
      repaint_soon(start.repaint_soon),
      datagrams(std::make_shared<LoopQueue<Datagram>>(ex, kDatagramQueue)),
      prepared(std::make_shared<LoopQueue<PreparedItem>>(ex, kPreparedQueue)),
      input_rx(std::move(input)),
      input_tx(std::move(input_sender)),
      started_at(clock.now()) {
  // Line posters share the relay and may outlive this object, so the raw pointer in it is valid
  // only until the destructor sets it to null.
  line_relay->state = this;
  line_relay->executor = ex;
  switches = start.direct_switches ? *start.direct_switches : process_direct_switches();
  next_media_report = started_at;
  // The two callbacks were copied into members above. Emptying them here leaves the members as
  // this state's only copies, so the destructor's reset of those members really lets go of them.
  start.repaint_now = {};
  start.repaint_soon = {};
  auto waker = timer.waker();
  // Both queues ring the session's one timer. A loop asleep on that timer therefore notices an
  // item in either queue without waiting on each of them.
  datagrams->on_item([waker] { waker(); });
  prepared->on_item([waker] { waker(); });
  std::tie(cursor_tx, cursor_rx) = core::make_channel<CursorUpdate>(kCursorQueue);
  std::tie(controller_tx, controller_rx) = core::make_channel<ControllerMessage>(kControllerQueue);
  // The factories get `hosts`, through which they can reach this state, so they run last, once the
  // queues, the channels and the timer are in place.
  if (start.make_transmit_side) transmit = start.make_transmit_side(hosts);
  if (start.make_reception) reception = start.make_reception(hosts);
}

// Tears the session down in a deliberate order: line posters lose their target, the status closes,
// the websocket goes, and only then the transmit and reception sides. Those two are reset here and
// not left to member destruction, so the queues, channels and timer still exist while they shut
// down. The queues and channels close after them.
SessionState::~SessionState() {
  {
    // A poster already holding the mutex finishes first; one that comes later finds null and
    // writes its text to the log instead.
    std::lock_guard lock(line_relay->mutex);
    line_relay->state = nullptr;
  }
  status.close();
  repaint_now = {};
  repaint_soon = {};
  drop_websocket();
  notice.reset();
  transmit.reset();
  reception.reset();
  pending_watches.clear();
  stream_heights.clear();
  stream_colors.clear();
  stream_low_latency.clear();
  datagrams->close();
  prepared->close();
  cursor_tx.reset();
  cursor_rx.close();
  controller_tx.reset();
  controller_rx.close();
  input_rx.close();
  input_tx.reset();
}

// The callable holds the relay and not this state, so it can be kept after the session ends and
// called off the loop's thread. It looks at the pointer twice, once before posting and again on
// the loop, because the state may be destroyed between the two. Either way the text ends up in the
// log and is not lost.
LinePoster SessionState::line_poster() const {
  return [relay = line_relay](std::string text) {
    std::lock_guard lock(relay->mutex);
    if (!relay->state) {
      core::log::info(text);
      return;
    }
    asio::post(relay->executor, [relay, text = std::move(text)]() mutable {
      // Cleared only on this thread, by the state's destructor.
      SessionState* state = nullptr;
      {
        // The lock covers only the read of the pointer. Were it held during `post_line`, a line
        // poster called from in there would block on a mutex its own thread already holds.
        std::lock_guard lock(relay->mutex);
        state = relay->state;
      }
      if (state) state->post_line(std::move(text));
      else core::log::info(text);
    });
  };
}

// --- Hosts -----------------------------------------------------------------------------------

asio::any_io_executor SessionHosts::executor() { return state_.executor; }
const core::Clock& SessionHosts::clock() const { return state_.clock; }
void SessionHosts::post_line(std::string text) { state_.post_line(std::move(text)); }

asio::awaitable<std::expected<void, SessionError>> SessionHosts::send_to_server(protocol::ClientMessage message) {
  // The `session::` qualifier is needed: inside the class the plain name finds this member first,
  // not the free function.
  co_return co_await session::send_to_server(state_, std::move(message));
}

bool SessionHosts::websocket_open() const { return state_.websocket && state_.websocket->is_open(); }
StatusWriter& SessionHosts::status() { return state_.status; }
void SessionHosts::repaint_now() { state_.repaint(); }
std::function<void()> SessionHosts::repaint_soon() { return state_.repaint_soon; }
std::function<void()> SessionHosts::waker() {
  auto w = state_.timer.waker();
  return [w] { w(); };
}
std::string SessionHosts::member_label(SessionId session) { return session::member_label(state_.status, session); }
// Empty outside a room, and `own_players` then answers with an empty list.
std::optional<SessionId> SessionHosts::own_session() const {
  if (state_.room) return state_.room->own_session;
  return std::nullopt;
}

SocketReaders SessionHosts::spawn_socket_readers(std::vector<client::UdpSocketHandle> sockets, Leg leg) {
  return session::spawn_socket_readers(state_.executor, std::move(sockets), leg, state_.datagrams);
}

rtc::PeerConfig SessionHosts::rtc_media_config() {
  rtc::PeerConfig config;
  config.rtp_mode = true;
  return config;
}

std::optional<rtc::SocketAddress> SessionHosts::server_address() const {
  if (state_.room) return state_.room->server;
  return std::nullopt;
}
bool SessionHosts::media_ipv4_only() const { return state_.media_ipv4_only; }
// Each sender is paired with the session timer's waker, because the loop sleeps on that timer and
// not on the channels themselves.
LoopSender<CursorUpdate> SessionHosts::cursor_sender() { return {state_.cursor_tx, state_.timer.waker()}; }
LoopSender<ControllerMessage> SessionHosts::controller_sender() { return {state_.controller_tx, state_.timer.waker()}; }

// Runs `work` on a detached thread and suspends until the flag in `done` is set; a wake without
// the flag just waits again. The thread runs on even if this coroutine is destroyed, so `work`
// must own or keep alive whatever it uses. It must not throw either, since an exception leaving a
// std::thread ends the program.
asio::awaitable<void> SessionHosts::run_blocking(std::function<void()> work) {
  // One short-lived thread per job, waited for on a timer of its own: the room loop goes on waiting on the
  // session's timer meanwhile (a transmission's start runs beside it).
  LoopTimer timer(state_.executor, state_.clock);
  // Shared, since the detached thread may still write it after the coroutine frame is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto waker = timer.waker();
  std::thread([work = std::move(work), done, waker]() mutable {
    work();
    // The flag is set before the wake. The other way round, the coroutine could wake, read false
    // and go back to sleep with no second wake to come.
    done->store(true);
    waker();
  }).detach();
  while (!done->load()) co_await timer.wait(std::nullopt);
}

// Reads the limit back from the status, where `session_task` published it before taking its first
// command.
core::Duration SessionHosts::control_idle_limit() const {
  return state_.status.read([](const SessionStatus& s) { return s.control_idle_limit; });
}

// A session's own stream carries the session id as its number, hence the comparison with
// `own->value`. Outside a room, or with no entry for that stream, the list is empty.
std::vector<protocol::Player> SessionHosts::own_players() const {
  auto own = own_session();
  if (!own) return {};
  return state_.status.read([&](const SessionStatus& s) {
    for (const auto& e : s.players)
      if (e.stream == own->value) return e.players;
    return std::vector<protocol::Player>{};
  });
}

void SessionHosts::record_telemetry(std::string record) {
  if (state_.start.telemetry) state_.start.telemetry(record);
}

std::shared_ptr<void> SessionHosts::raise_timer_resolution() {
  return state_.start.raise_timer_resolution ? state_.start.raise_timer_resolution() : nullptr;
}

// A stream with no entry counts as not low latency; the lookup does not add one.
bool SessionHosts::stream_low_latency(std::uint64_t stream) const {
  auto it = state_.stream_low_latency.find(stream);
  return it != state_.stream_low_latency.end() && it->second;
}

protocol::ColorSpec SessionHosts::stream_color(std::uint64_t stream) const {
  auto it = state_.stream_colors.find(stream);
  return it != state_.stream_colors.end() ? it->second : protocol::ColorSpec{};
}

asio::awaitable<std::expected<void, SessionError>> SessionHosts::fall_back_to_sfu(std::vector<FailedDirect> failed) {
  co_return co_await session::fall_back_to_sfu(state_, std::move(failed));
}

// Rebuilds the whole list each time from two sources, the legs of the reception side and the
// watches still pending, and pairs every entry with the instant it began. A stream whose leg is no
// longer found is skipped.
void SessionHosts::publish_watching_list() {
  std::vector<std::pair<core::Instant, WatchedStream>> entries;
  if (state_.reception) {
    for (auto stream : state_.reception->streams())
      if (auto* leg = state_.reception->leg(stream)) {
        // A copy, so that adding the control record changes what is published and not the leg's
        // own status.
        WatchedStream status = leg->status;
        // The leg's control record beside its status, so the window follows grants and their changes.
        copy_control_record(status, leg->control);
        entries.emplace_back(leg->began, std::move(status));
      }
  }
  for (const auto& p : state_.pending_watches) entries.emplace_back(p.began, p.status);
  session::publish_watching_list(state_.status, state_.repaint_now, std::move(entries));
}

// With no reception side the list passed on is empty, as if no stream were watched.
void SessionHosts::prune_own_control_requests() {
  auto watched = state_.reception ? state_.reception->streams() : std::vector<std::uint64_t>{};
  prune_sent_control_requests(state_.status, state_.repaint_now, state_.clock.now(), watched);
}

asio::awaitable<std::expected<rtc::IpAddress, std::error_code>> SessionHosts::discover_local_address(
    std::vector<protocol::IceServer> ice_servers) {
  // The choice of a local address starts from the room's server address, so outside a room the
  // answer is `not_connected` and nothing is tried.
  auto server = server_address();
  if (!server) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  co_return co_await choose_local_address(*server, ice_servers, state_.media_ipv4_only);
}

core::Duration SessionHosts::clip_length() const { return state_.clip_length; }
std::uint64_t SessionHosts::next_resume_event() { return ++state_.resume_events; }
LoopSender<RemoteInputBatch> SessionHosts::input_sender() { return {state_.input_tx, state_.timer.waker()}; }
std::string SessionHosts::host_stats_json(const protocol::HostStatsWindow&) { return "null"; }

// --- Task ------------------------------------------------------------------------------------

namespace {

// The text of these errors is posted as a line by itself; `session_task` wraps the text of the
// other kinds in `kErrorLine`.
bool alone_kind(SessionError::Kind k) {
  using K = SessionError::Kind;
  return k == K::Kicked || k == K::Replaced || k == K::RoomShut || k == K::RoomClosed;
}

// The session's main loop: it takes one command, lets `run_room_session` run to its end, and goes
// back for the next. An error is logged, posted as a line and followed by leaving the room, but
// does not end the loop. Only a closed command channel does, after a last `leave_room`.
asio::awaitable<void> session_task(core::Receiver<SessionCommand> commands, std::unique_ptr<SessionState> state) {
  state->control_idle = control_idle_limit_from_env();
  status_set_control_idle(state->status, state->control_idle.duration());
  state->repaint();
  for (;;) {
    auto command = co_await next_command(*state, commands);
    if (!command) {
      co_await leave_room(*state);
      break;
    }
    // Noted now, because the command is moved into `run_room_session` on the next line.
    bool leave = std::holds_alternative<command::Leave>(*command);
    auto result = co_await run_room_session(*state, commands, std::move(*command));
    if (result) {
      if (leave) core::log::info(texts::kLeftOnRequest);
    } else {
      const auto& error = result.error();
      auto shown = error.to_string();
      core::log::warn(texts::kSessionEnded,
                      {{"motivo", shown}, {"detalhe", error.debug_text()}, {"sala", state->room.has_value()}});
      state->post_line(alone_kind(error.kind) ? shown : fmt::format(fmt::runtime(texts::kErrorLine), shown));
      co_await leave_room(*state);
    }
    // After a leave command that failed, `leave_room` has already run in the error branch, so it
    // has to bear being called twice in a row.
    if (leave) co_await leave_room(*state);
  }
  // The state goes first (status closed, legs released), then the command receiver.
  state.reset();
}

}  // namespace

// Polls the channel and, when it is empty, sleeps on the session timer with no deadline until a
// waker rings. A wake meant for something else finds the channel empty and sleeps again. No value
// means the channel is closed, which `session_task` takes as the end.
asio::awaitable<std::optional<SessionCommand>> next_command(SessionState& state,
                                                            core::Receiver<SessionCommand>& commands) {
  for (;;) {
    auto item = commands.try_recv();
    if (item) co_return std::move(*item);
    if (item.error() == core::RecvError::Closed) co_return std::nullopt;
    co_await state.timer.wait(std::nullopt);
  }
}

// Body of the session thread: it builds a loop for this one thread, hands the state to the
// coroutine, which owns it from then on, and runs until no work is left.
void session_thread_main(core::Receiver<SessionCommand> commands, core::Receiver<RemoteInputBatch> input,
                         core::Sender<RemoteInputBatch> input_sender, StatusWriter status, SessionStart start,
                         std::shared_ptr<detail::WakeState> wake) {
  // Declared outside the try so that only a failure to build the loop is caught there; exceptions
  // from the running session pass through.
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    core::log::error(texts::kLoopNotBuilt, {{"err", e.what()}});
    return;  // the arguments go in their order: the queues close, the status cell shows closed
  }
  {
    auto state = std::make_unique<SessionState>(io->get_executor(), std::move(start), std::move(status),
                                                std::move(input), std::move(input_sender), std::move(wake));
    // An exception escaping the task is a panic of the program: it is rethrown on this thread.
    asio::co_spawn(*io, session_task(std::move(commands), std::move(state)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io->run();
  }
  // Dropping the loop cancels whatever is left on it (readers, set-up tasks) without running it again.
  io.reset();
}

namespace {
// How long the last handle waits for the thread: leaving the room sends one message and closes the socket.
constexpr auto kThreadEndWait = std::chrono::seconds(10);
}  // namespace

SessionThread::SessionThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
    : thread_(std::move(thread)), finished_(std::move(finished)) {}

// std::thread has no join with a time limit, so the destructor polls the `finished_` flag every 5
// ms for up to `kThreadEndWait` and joins only once it is set. Dropping the last handle can
// therefore block its caller for that long.
SessionThread::~SessionThread() {
  if (!thread_.joinable()) return;
  // The last handle may be released on the session thread itself, and a thread cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  auto until = std::chrono::steady_clock::now() + kThreadEndWait;
  while (!finished_->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read once more, since the flag may have been set just as the time ran out. The join is then
  // short: setting the flag is the last statement the thread runs.
  if (finished_->load(std::memory_order_acquire)) {
    thread_.join();
  } else {
    core::log::error(texts::kSessionThreadStuck, {{"espera_s", kThreadEndWait.count()}});
    // Destroying a std::thread that is still joinable ends the program, so a thread that did not
    // finish in time has to be let go.
    thread_.detach();
  }
}

// Creates the channels, the status cell and the wake state before the thread, so the handle works
// at once and commands sent early wait in their queue. If the thread cannot be created, the handle
// comes back with a null `thread` and the receiving ends are destroyed with the lambda.
SessionHandle start_session(SessionStart start) {
  auto [command_tx, command_rx] = core::make_channel<SessionCommand>(kCommandQueue);
  auto [input_tx, input_rx] = core::make_channel<RemoteInputBatch>(kRemoteInputQueue);
  auto [writer, reader] = make_status_cell();
  // Made here and passed down to the session's timer, because the handle's senders need a waker
  // before that timer exists.
  auto wake = LoopTimer::make_wake_state();
  LoopWaker waker(wake);
  // `command_tx` is moved, so the command channel closes, and the task ends, once the handle's
  // sender and its copies are gone. `input_tx` is copied, because the session keeps a sender of
  // its own.
  SessionHandle handle{nullptr, LoopSender<SessionCommand>(std::move(command_tx), waker),
                       LoopSender<RemoteInputBatch>(input_tx, waker), reader};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([commands = std::move(command_rx), input = std::move(input_rx),
                        input_sender = std::move(input_tx), writer = std::move(writer), start = std::move(start),
                        wake, finished]() mutable {
      core::set_current_thread_name("session");
      session_thread_main(std::move(commands), std::move(input), std::move(input_sender), std::move(writer),
                          std::move(start), std::move(wake));
      // Set after the loop has been destroyed. The release pairs with the acquire loads in the
      // `SessionThread` destructor.
      finished->store(true, std::memory_order_release);
    });
    handle.thread = std::make_shared<SessionThread>(std::move(thread), std::move(finished));
  } catch (const std::system_error& e) {
    core::log::error("thread session", {{"err", e.what()}});
  }
  return handle;
}

}  // namespace tavimo::session
