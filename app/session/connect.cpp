// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/connect.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "app/session/server_messages.hpp"
#include "app/session/session_state.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "app/session/time_limit.hpp"
#include "app/session/ws_client.hpp"
#include "client/peer/address.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/validate.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using K = SessionError::Kind;

namespace {

// Takes a visit from a server URL to a joined room: it resolves the host, tries the addresses in
// turn, opens the websocket, sends the join and reads until the server answers, then fills the
// state and status and sends the opt-ins. Network waits run through `within`, whose empty result
// means the limit passed, while an inner error comes from the operation itself. Outgoing messages
// go through send_to_server, which takes a turn first; incoming items go through
// parse_server_frame, which decides what ends the visit. The atomic below is shared by the whole
// process and is read when a join message is built.
std::atomic<bool> g_direct_setting{true};

// Used when the state supplies no resolver factory of its own. cancel() makes a pending
// async_resolve complete with an error, so the waiting coroutine can finish instead of hanging
// past its limit.
class SystemResolver final : public NameResolver {
public:
  explicit SystemResolver(const asio::any_io_executor& ex) : resolver_(ex) {}
  asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::error_code>> resolve(std::string host,
                                                                                     std::uint16_t port) override {
    boost::system::error_code ec;
    auto results = co_await resolver_.async_resolve(host, std::to_string(port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    co_return std::expected<std::vector<tcp::endpoint>, std::error_code>(std::move(out));
  }
  void cancel() override { resolver_.cancel(); }

private:
  tcp::resolver resolver_;
};

SessionError timeout(std::string_view step) { return SessionError::with_text(K::Timeout, std::string(step)); }

// The host is taken by value so the coroutine frame owns it while the lookup waits. The resolver
// is only referenced, so the caller must keep it alive until the task ends.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::error_code>> resolve_task(NameResolver& resolver,
                                                                                       std::string host,
                                                                                       std::uint16_t port) {
  co_return co_await resolver.resolve(std::move(host), port);
}

// redirect_error turns a failed connect into a returned code instead of an exception, so the
// caller can tell a refusal (a code) from a passed limit (no result at all).
asio::awaitable<boost::system::error_code> connect_task(tcp::socket& socket, tcp::endpoint ep) {
  boost::system::error_code ec;
  co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<std::expected<WsItem, SessionError>> read_task(SignalingConnection& ws) { co_return co_await ws.read(); }
asio::awaitable<std::expected<void, SessionError>> send_task(SignalingConnection& ws, std::string text) {
  co_return co_await ws.send(std::move(text));
}
// The returned true carries no information; it gives close_within a value type to run through
// `within<bool>`.
asio::awaitable<bool> close_task(SignalingConnection& ws) {
  co_await ws.close();
  co_return true;
}

std::string code_name(protocol::ErrorCode code) { return std::string(protocol::variant_name(code)); }

MemberStatus member_status(const protocol::Member& m) {
  MemberStatus out;
  out.name = m.name;
  out.device_tag = m.device_tag;
  out.platform = m.platform;
  out.version = m.version;
  out.session = m.session;
  out.guest = m.guest;
  out.client = m.client;
  return out;
}

// Tries one address for at most 10 s, with a fresh socket per attempt. The limit applies per
// address, so three addresses that never answer take about 30 s before connect_and_join gives up.
asio::awaitable<std::expected<std::shared_ptr<tcp::socket>, SessionError>> connect_one(asio::any_io_executor executor,
                                                                                   const core::Clock& clock,
                                                                                   tcp::endpoint ep) {
  // Only references and plain pointers go into the awaited expressions.
  auto s = std::make_shared<tcp::socket>(executor);
  tcp::socket* raw = s.get();
  // Closing the socket at the limit makes the pending async_connect complete. The raw pointer
  // stays valid because `s` lives in this frame across the wait.
  auto ec = co_await within(clock, std::chrono::seconds(10), connect_task(*raw, ep), [raw] {
    boost::system::error_code ignored;
    raw->close(ignored);
  });
  if (!ec) co_return std::unexpected(timeout(texts::kStepConnect));
  if (*ec) {
    // The address helper takes a UDP endpoint, so the TCP address and port are repacked just for
    // the log text; no UDP traffic is involved.
    auto where = client::to_socket_address(asio::ip::udp::endpoint(ep.address(), ep.port()));
    core::log::info("servidor não respondeu neste endereço", {{"server", where.to_string()}, {"err", ec->message()}});
    co_return std::unexpected(SessionError::from_io(std::error_code(ec->value(), std::system_category())));
  }
  co_return std::expected<std::shared_ptr<tcp::socket>, SessionError>(std::move(s));
}

}  // namespace

std::unique_ptr<NameResolver> system_resolver(const asio::any_io_executor& executor) {
  return std::make_unique<SystemResolver>(executor);
}

void set_direct_connections_setting(bool on) { g_direct_setting.store(on); }

// Both conditions are evaluated on each call, so a changed setting takes effect at the next join.
// The environment can only turn direct connections off: with the setting off, no value of the
// variable turns them on.
bool direct_connections_allowed() { return g_direct_setting.load() && !core::env_equals(kP2pEnv, "0"); }

// An empty token is left unset rather than sent as an empty string, and the client kind is set
// only when the join names a device. Without permission for direct connections the route is pinned
// to Sfu, so the request itself carries the setting.
protocol::ClientMessage build_join_message(protocol::RoomId room, const command::Join& join, bool direct_allowed) {
  protocol::ClientMessage::Join m{std::move(room)};
  m.route = direct_allowed ? protocol::JoinRoute::Auto : protocol::JoinRoute::Sfu;
  if (!join.token.empty()) m.token = join.token;
  m.name = join.name;
  m.device = join.device;
  if (join.device) m.client = protocol::ClientKind::App;
  m.platform = std::string(kJoinPlatform);
  m.version = std::string(core::kVersion);
  return protocol::ClientMessage{std::move(m)};
}

// The player list wins over the single controller field. With no players but controller 7 set, the
// result is one player, 7, with the state's permissions; with neither, it is empty and
// connect_and_join leaves the entry out.
std::vector<protocol::Player> control_state_players(const protocol::ControlState& state) {
  if (!state.players.empty()) return state.players;
  if (state.controller) return {protocol::Player{*state.controller, state.permissions}};
  return {};
}

// Close and end are handled first because std::get<WsText> throws on any other alternative. An
// empty frame means "keep reading", while an error means the visit is over, so callers must treat
// the two differently.
std::expected<ServerFrame, SessionError> parse_server_frame(const WsItem& item) {
  if (const auto* close = std::get_if<WsClose>(&item)) {
    if (!close->code) return std::unexpected(SessionError::with_text(K::ClosedBy, std::string(texts::kClosedWithoutCode)));
    return std::unexpected(SessionError::with_text(
        K::ClosedBy, fmt::format(fmt::runtime(texts::kClosedWithCode), *close->code, close->reason)));
  }
  if (std::holds_alternative<WsEnd>(item))
    return std::unexpected(SessionError::with_text(K::ClosedBy, std::string(texts::kEndedWithoutClose)));
  const auto& text = std::get<WsText>(item).text;
  auto parsed = protocol::parse_server_message(text);
  if (!parsed) {
    // A kind this client does not know yet: a newer server, not a broken one.
    if (parsed.error().kind == protocol::ReadErrorKind::UnknownTag) {
      core::log::debug("mensagem desconhecida ignorada", {{"err", parsed.error().message()}});
      return ServerFrame{};
    }
    return std::unexpected(SessionError::with_text(K::Json, parsed.error().message()));
  }
  auto& message = *parsed;
  if (const auto* kicked = std::get_if<protocol::ServerMessage::Kicked>(&message.kind)) {
    // The replaced flag is tested before the reason text, so a replaced session reports Replaced
    // even if its reason equals the room-shut text.
    if (kicked->replaced) return std::unexpected(SessionError::with_text(K::Replaced, kicked->reason));
    if (kicked->reason == texts::kRoomShutReason) return std::unexpected(SessionError::with_text(K::RoomShut, {}));
    return std::unexpected(SessionError::with_text(K::Kicked, kicked->reason));
  }
  if (const auto* error = std::get_if<protocol::ServerMessage::Error>(&message.kind)) {
    using C = protocol::ErrorCode;
    // Only these four codes end the visit here. Other codes, RoomClosed among them, are returned
    // as ordinary messages for the caller to judge; connect_and_join does so while it waits for
    // `joined`.
    if (error->code == C::InvalidMessage || error->code == C::NotJoined || error->code == C::AlreadyJoined ||
        error->code == C::SfuUnavailable)
      return std::unexpected(SessionError::with_text(
          K::Server, fmt::format(fmt::runtime(texts::kServerErrorText), code_name(error->code), error->message)));
  }
  return ServerFrame{std::move(message)};
}

// Past the limit the connection is aborted, which ends the closing handshake still under way. The
// outcome is discarded, so the caller cannot tell a completed close from an abandoned one.
asio::awaitable<void> close_within(const core::Clock& clock, SignalingConnection& ws, core::Duration limit) {
  co_await within<bool>(clock, limit, close_task(ws), [&ws] { ws.abort(); });
}

// The turn is held in this frame until the write ends, which keeps concurrent senders from
// overlapping on one websocket. The 5 s limit starts once the turn is obtained, so waiting behind
// another sender is not counted in it.
asio::awaitable<std::expected<void, SessionError>> send_to_server(SessionState& state, protocol::ClientMessage message) {
  if (!state.websocket) co_return std::unexpected(SessionError::with_text(K::WsClosed, {}));
  // One write at a time: a transmission's start may send while the room loop does.
  auto turn = co_await state.write_turns.take();
  if (!turn) co_return std::unexpected(timeout(texts::kStepSend));
  // Checked again because waiting for the turn suspends this coroutine, and the websocket may have
  // been dropped meanwhile. Without this, the dereference below could hit an empty pointer.
  if (!state.websocket) co_return std::unexpected(SessionError::with_text(K::WsClosed, {}));
  auto& ws = *state.websocket;
  // A write that passes the limit aborts the whole connection, not just this message, so a send
  // timeout has to be treated as the loss of the websocket.
  auto sent = co_await within(state.clock, std::chrono::seconds(5), send_task(ws, message.to_json()),
                              [&ws] { ws.abort(); });
  if (!sent) co_return std::unexpected(timeout(texts::kStepSend));
  co_return std::move(*sent);
}

// state.room is set only after a matching `joined`, but the websocket is stored before the join is
// sent. An error from then on therefore returns with the new websocket still in the state.
asio::awaitable<std::expected<void, SessionError>> connect_and_join(SessionState& state, const command::Join& join,
                                                                    bool reconnecting) {
  auto room = protocol::validate_room_id(join.room);
  if (!room) co_return std::unexpected(SessionError::with_text(K::Room, room.error().message()));
  // A reconnect skips the reset, so the status keeps showing what it had until the new `joined`
  // replaces it.
  if (!reconnecting) {
    status_reset_for_connect(state.status);
    state.repaint();
  }
  auto url = parse_server_url(join.server);
  if (url) state.server_url = url->trimmed;
  if (!url) co_return std::unexpected(std::move(url.error()));

  // Resolve.
  auto resolver = state.start.make_resolver ? state.start.make_resolver(state.executor) : system_resolver(state.executor);
  // Two layers of failure: an empty outer result is the 10 s limit, an inner error is the
  // resolver's own. They are told apart below as a timeout and an I/O error.
  auto resolved = co_await within(state.clock, std::chrono::seconds(10), resolve_task(*resolver, url->host, url->port),
                                  [&] { resolver->cancel(); });
  if (!resolved) co_return std::unexpected(timeout(texts::kStepResolve));
  if (!*resolved) co_return std::unexpected(SessionError::from_io(resolved->error()));
  auto addresses = std::move(**resolved);
  // This check also guarantees that the connect loop runs at least once, which the dereference of
  // `last` after the loop depends on.
  if (addresses.empty())
    co_return std::unexpected(
        SessionError::with_text(K::Url, fmt::format(fmt::runtime(texts::kNoAddress), url->host)));
  // The stable sort keeps the resolver's order within each family: v4 A, v6 B, v4 C, v6 D becomes
  // B, D, A, C.
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const tcp::endpoint& a, const tcp::endpoint& b) { return a.address().is_v6() && !b.address().is_v6(); });

  // Connect, IPv6 first.
  std::shared_ptr<tcp::socket> socket;
  std::optional<SessionError> last;
  tcp::endpoint connected;
  // One attempt per address in a coroutine of its own: no local of this frame lives across its waits.
  for (std::size_t i = 0; i < addresses.size() && !socket; ++i) {
    auto attempt = co_await connect_one(state.executor, state.clock, addresses[i]);
    if (attempt) {
      socket = std::move(*attempt);
      connected = addresses[i];
    } else {
      last = std::move(attempt.error());
    }
  }
  // Each failed attempt sets `last`, and the list is not empty, so it holds a value here. Only the
  // error of the last address tried is returned; earlier refusals appear in the log.
  if (!socket) co_return std::unexpected(std::move(*last));

  // Websocket handshake (TLS first for wss).
  tcp::socket* raw = socket.get();
  // Shared with open_websocket so that a function can be placed in it while the handshake runs.
  // The limit's callback closes the TCP socket and calls this function only if one has been set,
  // since calling an empty std::function throws.
  auto abort = std::make_shared<std::function<void()>>();
  auto* abort_fn = abort.get();  // the frame keeps it; g++ 12 mishandles owning captures in awaited expressions
  auto opening = open_websocket(socket, *url, abort);
  auto opened = co_await within(state.clock, std::chrono::seconds(10), std::move(opening), [raw, abort_fn] {
    boost::system::error_code ignored;
    raw->close(ignored);
    if (*abort_fn) (*abort_fn)();
  });
  if (!opened) co_return std::unexpected(timeout(texts::kStepConnect));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  // The previous websocket is dropped only once the new one is open, so a failure in any earlier
  // step leaves it as it was.
  state.drop_websocket();
  state.websocket = std::move(**opened);
  auto server_addr = client::to_socket_address(asio::ip::udp::endpoint(connected.address(), connected.port()));
  state.post_line(fmt::format(fmt::runtime(texts::kServerVia), server_addr.ip.to_string(),
                              server_addr.ip.is_v4() ? "IPv4" : "IPv6"));

  // Join.
  auto sent = co_await send_to_server(state, build_join_message(*room, join, direct_connections_allowed()));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::optional<protocol::ServerMessage::Joined> joined;
  // Each read gets its own 5 s, so the total wait can be longer: a server that sends some other
  // message every 4 s keeps the loop going. Frames of an unknown kind are skipped, and known
  // messages other than `joined` or an error are only posted as a line.
  while (!joined) {
    // The websocket is looked up afresh in each pass because it may have been dropped while the
    // previous read or the send was suspended.
    if (!state.websocket) co_return std::unexpected(SessionError::with_text(K::WsClosed, {}));
    auto& ws = *state.websocket;
    auto item = co_await within(state.clock, std::chrono::seconds(5), read_task(ws), [&ws] { ws.abort(); });
    if (!item) co_return std::unexpected(timeout(texts::kStepAnswer));
    if (!*item) co_return std::unexpected(std::move(item->error()));
    auto frame = parse_server_frame(**item);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto* message = std::get_if<protocol::ServerMessage>(&*frame);
    if (!message) continue;
    if (auto* j = std::get_if<protocol::ServerMessage::Joined>(&message->kind)) {
      // The session must never believe it is in a room it did not ask for.
      if (j->room_id != *room)
        co_return std::unexpected(SessionError::with_text(
            K::Json, fmt::format(fmt::runtime(texts::kJoinedOtherRoom), j->room_id.str(), room->str())));
      joined = std::move(*j);
    } else if (auto* e = std::get_if<protocol::ServerMessage::Error>(&message->kind)) {
      if (e->code == protocol::ErrorCode::RoomClosed) co_return std::unexpected(SessionError::with_text(K::RoomClosed, {}));
      co_return std::unexpected(SessionError::with_text(
          K::Server, fmt::format(fmt::runtime(texts::kServerErrorText), code_name(e->code), e->message)));
    } else {
      state.post_line(fmt::format(fmt::runtime(texts::kIgnoredBeforeJoined), protocol::debug_text(*message)));
    }
  }

  // Fill the state and the status.
  auto& j = *joined;
  // The three per-stream maps are emptied before filling, because after a reconnect they could
  // still hold streams that have left the room.
  state.stream_heights.clear();
  for (const auto& sl : j.layers) {
    std::vector<std::uint32_t> heights;
    for (const auto& l : sl.layers) heights.push_back(l.height);
    state.stream_heights[sl.stream.value] = std::move(heights);
  }
  state.stream_colors.clear();
  for (const auto& c : j.colors) state.stream_colors[c.stream.value] = c.color;
  state.stream_low_latency.clear();
  for (const auto& c : j.stream_capabilities) state.stream_low_latency[c.stream.value] = c.capabilities.low_latency;

  JoinedStatus js;
  js.own_session = j.session_id;
  js.name = j.name;
  // The own stream is left out of the list: with own session 7 and streams 7 and 9, only 9 is
  // kept.
  for (auto s : j.streams)
    if (s != j.session_id) js.streams.push_back(s.value);
  for (const auto& m : j.members) js.members.push_back(member_status(m));
  for (const auto& w : j.watchers) js.watchers.push_back({w.stream.value, w.watchers});
  for (const auto& c : j.controllers) {
    auto players = control_state_players(c);
    // The own stream's players only as this host granted them.
    if (c.stream == j.session_id) players = granted_players(state, std::move(players));
    // Tested after the grant filter, so an own stream whose players were all filtered out gets no
    // entry either.
    if (!players.empty()) js.players.push_back({std::move(players), c.stream.value, c.grant});
  }
  js.live_reconfigure = j.live_reconfigure;
  js.reception_updates = j.reception_updates;
  js.remote_control = j.remote_control;
  js.direct_mesh = j.direct_mesh;
  js.direct_layers = j.direct_layers;
  js.media_report = j.media_report;
  js.guest = j.guest;
  js.supervisor = j.supervisor;
  js.capabilities = j.capabilities;
  js.direct_only = j.direct_only;
  // The server has no separate flag for room updates: the presence of capabilities in `joined` is
  // what enables that opt-in.
  bool room_updates = j.capabilities.has_value();
  status_joined(state.status, std::move(js));
  state.repaint();
  state.media_ipv4_only = false;
  state.room = RoomIdentity{room->str(), server_addr, j.session_id};

  // Opt-ins, in this order.
  using CM = protocol::ClientMessage;
  // Only features the server announced in `joined` are requested, so a server that announces none
  // is sent nothing further.
  std::vector<CM> optins;
  if (j.reception_updates) optins.push_back(CM{CM::EnableReceptionUpdates{}});
  if (j.live_reconfigure) optins.push_back(CM{CM::EnableLiveUpdates{}});
  if (j.remote_control) optins.push_back(CM{CM::EnableRemoteControl{}});
  if (j.direct_mesh) optins.push_back(CM{CM::EnableDirectMesh{}});
  if (j.direct_layers) optins.push_back(CM{CM::EnableDirectLayers{}});
  if (room_updates) optins.push_back(CM{CM::EnableRoomUpdates{}});
  // Sent one after another, each with its own limit. The first failure ends the call with an error
  // although the status already shows the room, so the caller must not take a filled status as
  // success.
  for (auto& m : optins) {
    auto ok = co_await send_to_server(state, std::move(m));
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }
  state.post_line(fmt::format(fmt::runtime(reconnecting ? texts::kBackInRoomAs : texts::kInRoomAs), j.name,
                              j.session_id.value));
  co_return std::expected<void, SessionError>{};
}

}  // namespace tavimo::session
