/*
 * Turns client requests into changes of linked maps and into messages for the members concerned.
 * message() resolves a connection to its session, member and room, and in_room() then picks the
 * handler by message type; a join is handled before that lookup, since it creates the session.
 * sessions_, members_ and a room's member list describe the same people and must change together,
 * because handlers look them up with at(), which throws on a missing key. Each stream has one
 * epoch counter shared by its publisher and viewers, and negotiation, failure reports and layer
 * news carrying an outdated epoch are dropped. The media plane reports back through the overrides
 * near the end, which read the same maps.
 */
#include "testing/room_server/rooms.hpp"

#include <algorithm>
#include <random>
#include <type_traits>
#include <variant>

namespace tavimo::room_server {

using protocol::ErrorCode;
using protocol::RouteMode;

namespace {

constexpr std::uint64_t kWhipTokenSeconds = 600;
// Close code for connections the server itself ends: a device replaced by a newer join, and the
// members of a closed room.
constexpr std::uint16_t kPolicyClose = 1008;

// Makes 32 letters and digits, drawing one number from the random device per character. The 'x'
// filling only sets the length; the loop overwrites every position.
std::string random_token() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string out(32, 'x');
  for (char& c : out) c = kAlphabet[device() % kAlphabet.size()];
  return out;
}

// Keyboard or mouse alone is enough to count as controlling. control_changed() uses this to choose
// which player to show as the controller.
bool controls(const protocol::ControlPermissions& p) { return p.keyboard || p.mouse; }

}  // namespace

// Only the addresses are stored, so options, media and links must outlive this object. The options
// are read again at later joins, not just here.
Rooms::Rooms(const ServerOptions& options, MediaPlane& media, Links& links)
    : options_(&options), media_(&media), links_(&links) {}

std::optional<SessionId> Rooms::session_of(ClientId client) const {
  auto it = sessions_.find(client);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<ClientId> Rooms::client_of(SessionId session) const {
  auto it = members_.find(session);
  if (it == members_.end()) return std::nullopt;
  return it->second.client;
}

// A session that has already left is skipped silently, so callers may address a member without
// checking that it is still here.
void Rooms::send(SessionId member, const SM& message) {
  if (auto it = members_.find(member); it != members_.end()) links_->send(it->second.client, message);
}

// Addresses the connection rather than a session, so it also works for a client that has not
// joined.
void Rooms::error(ClientId client, ErrorCode code, std::string text) {
  links_->send(client, SM{SM::Error{code, std::move(text)}});
}

// With no exception given, the comparison with an empty optional never matches and the whole room
// gets the message, including the member whose request caused it.
void Rooms::broadcast(const Room& room, const SM& message, std::optional<SessionId> except) {
  for (SessionId id : room.members) {
    if (id != except) send(id, message);
  }
}

// Asked anew at each decision, because the media plane's availability and the room's switch can
// change between a publish, a watch and an offer. direct_only rules the media server out whatever
// the other two say.
bool Rooms::sfu_possible(const Room& room) const {
  return media_->available() && room.media_on && !room.options.direct_only;
}

protocol::RoomCapabilities Rooms::capabilities(const Room& room) const {
  return {sfu_possible(room), room.options.whip};
}

void Rooms::unreadable(ClientId client, std::string fault) { error(client, ErrorCode::InvalidMessage, std::move(fault)); }

void Rooms::message(ClientId client, const protocol::ClientMessage& message) {
  // Join comes before the session lookup because a joining client has no session yet. A ping is
  // dropped without an answer, joined or not.
  if (const auto* m = std::get_if<CM::Join>(&message.kind)) return join(client, *m);
  if (std::holds_alternative<CM::Ping>(message.kind)) return;
  auto session = sessions_.find(client);
  if (session == sessions_.end()) return error(client, ErrorCode::NotJoined, "entre numa sala primeiro");
  const SessionId self = session->second;
  Member& member = members_.at(self);
  // Both at() calls rely on every session having a member and every member's room existing;
  // leave() and close_room() keep this true by erasing the entries together.
  in_room(self, member, rooms_.at(member.room), message.kind);
}

void Rooms::gone(ClientId client) {
  // A connection that never joined, was replaced or was in a closed room has no session any more,
  // so the late notice of its end does nothing.
  if (auto session = session_of(client)) leave(*session);
}

// ---- joining and leaving ----

void Rooms::join(ClientId client, const CM::Join& m) {
  // A connection holds at most one session. Changing rooms takes a leave first, and this error is
  // sent even while joins are held.
  if (sessions_.contains(client)) return error(client, ErrorCode::AlreadyJoined, "já está na sala");
  if (hold_joins_) return;
  const std::string room_id = m.room_id.str();
  auto found = rooms_.find(room_id);
  // An existing room keeps the options it was created with. Otherwise options named for this room
  // id apply, and failing those the general ones. For a new room the reference points into the
  // server options until emplace copies them.
  const RoomOptions& room_options = [&]() -> const RoomOptions& {
    if (found != rooms_.end()) return found->second.options;
    auto named = options_->room_options.find(room_id);
    return named == options_->room_options.end() ? options_->rooms : named->second;
  }();
  // Both sides are optionals, so a join without a token also differs from a required one and is
  // refused. The check comes before the room is created, so a refused join leaves no empty room
  // behind.
  if (room_options.token && m.token != room_options.token) {
    return error(client, ErrorCode::InvalidToken, "token da sala recusado");
  }
  // leave() does not erase rooms, so one outlives its last member, keeping its options and media
  // switch until close_room(). The next join finds it here.
  if (found == rooms_.end()) found = rooms_.emplace(room_id, Room{.options = room_options, .media_on = room_options.media}).first;
  Room& room = found->second;

  // The same device joining again replaces its first connection.
  if (m.device) {
    for (SessionId id : room.members) {
      const Member& other = members_.at(id);
      if (other.device != m.device) continue;
      // Copied before leave(), which destroys the member that `other` refers to. The client number
      // is still needed afterwards to close the connection.
      const ClientId old = other.client;
      links_->send(old, SM{SM::Kicked{std::string(kReplacedReason), true}});
      leave(id);
      links_->close(old, kPolicyClose, "replaced");
      // leave() has erased from room.members, which invalidates this loop's iterators, so the loop
      // must stop here. One match is enough, since each join with a device removes the earlier
      // holder in the room.
      break;
    }
  }

  // Session ids count up from 1 and are not reused, so an id also identifies a member's stream
  // across all rooms.
  const SessionId self{next_session_++};
  sessions_[client] = self;
  Member& member = members_[self];
  // The values follow the declaration order of Member's fields. The three opt-in flags are left
  // out and start false, so a rejoining client must enable them again. A join without a token
  // makes the member a guest.
  member = Member{client, room_id, m.name.value_or(""), !m.token.has_value(), m.client, m.device, m.platform,
                  m.version, m.route};
  // Added before the snapshot below is built, so the new member finds itself in joined.members
  // too.
  room.members.push_back(self);

  SM::Joined joined{.room_id = m.room_id, .session_id = self};
  const OptIns& o = room.options.opt_ins;
  joined.reception_updates = o.reception_updates;
  joined.live_reconfigure = o.live_reconfigure;
  joined.remote_control = o.remote_control;
  joined.direct_mesh = o.direct_mesh;
  joined.direct_layers = o.direct_layers;
  joined.media_report = o.media_report;
  joined.direct_only = room.options.direct_only;
  joined.name = member.name;
  joined.guest = member.guest;
  if (room.options.send_capabilities) joined.capabilities = capabilities(room);
  for (SessionId id : room.members) {
    const Member& other = members_.at(id);
    joined.members.push_back(
        {id, other.name, other.guest, other.kind, other.device, false, other.platform, other.version});
  }
  // Gives the newcomer the state that the others learned from earlier broadcasts: streams,
  // watchers, layers, colours and capabilities. Controllers are listed only for streams that have
  // at least one player.
  for (const auto& [id, stream] : room.streams) {
    joined.streams.push_back(id);
    protocol::StreamWatchers watchers{id, {}};
    for (const auto& [viewer, route] : stream.routes) watchers.watchers.push_back(viewer);
    joined.watchers.push_back(std::move(watchers));
    joined.layers.push_back({id, stream.layers});
    joined.colors.push_back({id, stream.color});
    joined.stream_capabilities.push_back({id, stream.capabilities});
    if (!stream.control.players.empty()) joined.controllers.push_back(stream.control);
  }
  // The newcomer gets its snapshot before the others hear of it, and is left out of the broadcast
  // because the snapshot already contains it.
  links_->send(client, SM{std::move(joined)});
  broadcast(room,
            SM{SM::MemberJoined{self, member.name, member.guest, member.kind, member.device, member.platform,
                                member.version}},
            self);
}

void Rooms::leave(SessionId self) {
  auto it = members_.find(self);
  if (it == members_.end()) return;
  Room& room = rooms_.at(it->second.room);
  // The member's own stream goes first, outside the loop, because unpublish() erases from
  // room.streams. In the loop unwatch() only erases from a stream's routes, so the iteration stays
  // valid.
  if (room.streams.contains(self)) unpublish(self, room);
  for (auto& [stream_id, stream] : room.streams) {
    if (stream.routes.contains(self)) unwatch(self, room, stream_id);
  }
  // Must run while the member is still in members_ and in the room: the broadcasts above and here
  // address room.members, so the leaving member is sent them as well.
  drop_player(room, self);
  media_->close_member(self);
  std::erase(room.members, self);
  // sessions_ is erased first because its key is read from the member entry that the next line
  // destroys. MemberLeft follows both, so it reaches only those who remain.
  sessions_.erase(it->second.client);
  members_.erase(it);
  broadcast(room, SM{SM::MemberLeft{self}});
}

void Rooms::close_room(std::string_view room_id) {
  auto it = rooms_.find(std::string(room_id));
  if (it == rooms_.end()) return;
  // Does not go through leave(), which would erase from the list being walked and tell members
  // about each other's departure. The client number is copied because the member entry is erased
  // within the loop.
  for (SessionId id : it->second.members) {
    const ClientId client = members_.at(id).client;
    links_->send(client, SM{SM::Kicked{std::string(kRoomClosedReason), false}});
    links_->close(client, kPolicyClose, kRoomClosedReason);
    media_->close_member(id);
    sessions_.erase(client);
    members_.erase(id);
  }
  // Erased last, since the loop walks the room's own member list. A later join with the same id
  // builds a new room from the server options, with the media switch back at its configured value.
  rooms_.erase(it);
}

bool Rooms::set_room_media(std::string_view room_id, bool on) {
  auto it = rooms_.find(std::string(room_id));
  if (it == rooms_.end()) return false;
  // Changes no existing route. The switch takes effect when a route is next chosen or an offer
  // arrives.
  it->second.media_on = on;
  broadcast(it->second, SM{SM::RoomUpdated{capabilities(it->second)}});
  return true;
}

// ---- requests of a member ----

void Rooms::in_room(SessionId self, Member& member, Room& room, const CM::Kind& kind) {
  // Copied because the leave request destroys the member that the reference points to.
  const ClientId client = member.client;
  std::visit(
      [&](const auto& m) {
        using K = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<K, CM::Leave>) {
          leave(self);
        } else if constexpr (std::is_same_v<K, CM::Publish>) {
          publish(self, room, m);
        } else if constexpr (std::is_same_v<K, CM::Unpublish>) {
          if (!room.streams.contains(self)) return error(client, ErrorCode::NotPublishing, "nenhuma transmissão");
          unpublish(self, room);
        } else if constexpr (std::is_same_v<K, CM::EnableLiveUpdates>) {
          member.live_updates = true;
          // Turning updates on after publishing delivers the current state at once; publish()
          // covers the opposite order. Either way the publisher learns the publication id and
          // revision it must name in an update.
          if (auto it = room.streams.find(self); it != room.streams.end()) {
            send(self, SM{SM::PublicationState{it->second.publication}});
          }
        } else if constexpr (std::is_same_v<K, CM::EnableDirectLayers>) {
          member.direct_layers = true;
        } else if constexpr (std::is_same_v<K, CM::EnableReceptionUpdates>) {
          member.reception_updates = true;
        } else if constexpr (std::is_same_v<K, CM::UpdatePublication>) {
          auto it = room.streams.find(self);
          if (it == room.streams.end()) return error(client, ErrorCode::NotPublishing, "nenhuma transmissão");
          protocol::PublicationState& state = it->second.publication;
          // Optimistic check: an update applies only to the revision its sender last saw. A new
          // publication has revision 0, so an update expecting 0 makes it 1, and a second one
          // still expecting 0 is rejected with the current revision 1 in the reply.
          if (m.publication_id != state.publication_id || m.expected_revision != state.revision) {
            return send(self, SM{SM::PublicationUpdateRejected{m.request_id, state.publication_id, state.revision,
                                                               "revisão desatualizada"}});
          }
          state.revision += 1;
          state.request_id = m.request_id;
          state.config = m.config;
          // Keeps the stream's own layer list equal to the configuration, because joined snapshots
          // and stream_layers() read that copy.
          it->second.layers = m.config.layers;
          send(self, SM{SM::PublicationState{state}});
        } else if constexpr (std::is_same_v<K, CM::Watch>) {
          watch(self, room, m);
        } else if constexpr (std::is_same_v<K, CM::Unwatch>) {
          auto it = room.streams.find(m.stream);
          // unwatch() uses the route without checking that it exists, so this test has to come
          // first.
          if (it == room.streams.end() || !it->second.routes.contains(self)) {
            return error(client, ErrorCode::NotWatching, "não está assistindo");
          }
          unwatch(self, room, m.stream);
        } else if constexpr (std::is_same_v<K, CM::RestartReception>) {
          restart(self, room, m);
        } else if constexpr (std::is_same_v<K, CM::Offer>) {
          offer(self, room, m);
        } else if constexpr (std::is_same_v<K, CM::IceCandidate>) {
          media_->add_candidate(self, m.candidate);
        } else if constexpr (std::is_same_v<K, CM::SetLayer>) {
          set_layer(self, room, m);
        } else if constexpr (std::is_same_v<K, CM::P2pOffer> || std::is_same_v<K, CM::P2pAnswer> ||
                             std::is_same_v<K, CM::P2pIceCandidate>) {
          relay(self, room, m);
        } else if constexpr (std::is_same_v<K, CM::P2pFailed>) {
          direct_failed(self, room, m);
        } else if constexpr (std::is_same_v<K, CM::ControlRequest> || std::is_same_v<K, CM::ControlGrant> ||
                             std::is_same_v<K, CM::ControlSet> || std::is_same_v<K, CM::ControlRevoke>) {
          control(self, room, kind);
        } else if constexpr (std::is_same_v<K, CM::WhipToken>) {
          if (!room.options.whip) return error(client, ErrorCode::WhipDisabled, "WHIP desligado neste servidor");
          send(self, SM{SM::WhipToken{random_token(), kWhipTokenSeconds}});
        } else if constexpr (std::is_same_v<K, CM::ShareToken>) {
          send(self, SM{SM::ShareToken{random_token()}});
        } else {
          // The other opt-ins, route_connected and media_report are only recorded.
        }
      },
      kind);
}

void Rooms::publish(SessionId self, Room& room, const CM::Publish& m) {
  if (room.streams.contains(self)) {
    return error(members_.at(self).client, ErrorCode::AlreadyPublishing, "já está transmitindo");
  }
  // Creates the entry, so its epoch counter starts at 0 and no viewer has a route yet.
  Stream& stream = room.streams[self];
  stream.layers = m.layers;
  stream.color = m.color;
  stream.capabilities = m.capabilities;
  // The publication id comes from a counter shared by all rooms, so publishing again gives a new
  // id and updates meant for the earlier publication fail the check in in_room().
  stream.publication = {self, next_publication_++, 0, std::nullopt, {m.layers, 0, false}};
  stream.control.stream = self;
  broadcast(room, SM{SM::StreamStarted{self, m.layers, m.color, m.capabilities}}, self);
  const bool sfu_only = members_.at(self).route == protocol::JoinRoute::Sfu;
  // The publisher is sent to the media server at once only if the room's policy or its own join
  // route demands it. Otherwise its route is pending under epoch 1, and the first watch decides
  // where it sends.
  if (sfu_possible(room) && (room.options.routing == RoutePolicy::Sfu || sfu_only)) {
    publisher_to_sfu(self, stream);
  } else {
    send(self, SM{SM::Route{{}, self, ++stream.epochs, RouteMode::Pending, {}, {}}});
  }
  if (members_.at(self).live_updates) send(self, SM{SM::PublicationState{stream.publication}});
}

// The caller must have checked that the stream exists, as the iterator is used unchecked. Media is
// closed for each viewer and then for the publisher before the entry holding the viewers is
// erased. Viewers get no separate notice; StreamStopped tells them.
void Rooms::unpublish(SessionId self, Room& room) {
  auto it = room.streams.find(self);
  for (const auto& [viewer, route] : it->second.routes) media_->close(viewer, self);
  media_->close(self, self);
  room.streams.erase(it);
  broadcast(room, SM{SM::StreamStopped{self}}, self);
}

void Rooms::watch(SessionId self, Room& room, const CM::Watch& m) {
  const ClientId client = members_.at(self).client;
  auto it = room.streams.find(m.stream);
  if (it == room.streams.end()) return error(client, ErrorCode::UnknownStream, "transmissão desconhecida");
  if (m.stream == self) return error(client, ErrorCode::Forbidden, "a própria transmissão");
  Stream& stream = it->second;
  if (stream.routes.contains(self)) return error(client, ErrorCode::AlreadyWatching, "já está assistindo");
  // Creates the route entry that route() then looks up with at() and fills with an epoch and a
  // mode.
  stream.routes[self].watch_attempt = m.watch_attempt;
  route(room, m.stream, stream, self, false);
  // Comes after route(), because set_layer() needs the chosen mode to know whether the height goes
  // to the publisher or to the media plane, and sends the new epoch with it.
  if (m.max_height) set_layer(self, room, CM::SetLayer{m.stream, m.max_height});
  send_watchers(room, m.stream, stream);
}

// The route must exist; both callers check this first. close_direct() reads the route's mode and
// epoch, so it runs before the erase, and the watcher list goes out after it.
void Rooms::unwatch(SessionId viewer, Room& room, SessionId stream_id) {
  Stream& stream = room.streams.at(stream_id);
  auto it = stream.routes.find(viewer);
  close_direct(stream_id, it->second);
  media_->close(viewer, stream_id);
  stream.routes.erase(it);
  send_watchers(room, stream_id, stream);
}

void Rooms::restart(SessionId self, Room& room, const CM::RestartReception& m) {
  auto it = room.streams.find(m.stream);
  auto reject = [&](protocol::RestartRejectReason reason) {
    send(self, SM{SM::ReceptionRestartRejected{m.stream, m.request_id, reason}});
  };
  if (it == room.streams.end() || !it->second.routes.contains(self)) {
    return reject(protocol::RestartRejectReason::NotWatching);
  }
  Route& current = it->second.routes.at(self);
  // The viewer must name both the attempt and the epoch it is on, so a repeated or late restart
  // cannot tear down a newer route. A watch without an attempt number counts as attempt 0.
  if (current.watch_attempt.value_or(0) != m.expected_attempt || current.epoch != m.epoch) {
    return reject(protocol::RestartRejectReason::StaleAttempt);
  }
  // Must precede route(), which overwrites the epoch: the publisher has to be told to close the
  // old one. The entry itself is kept, so max_height survives and offer() applies it again.
  close_direct(m.stream, current);
  media_->close(self, m.stream);
  current.watch_attempt = m.next_attempt;
  route(room, m.stream, it->second, self, false);
  send(self, SM{SM::ReceptionRestarted{m.stream, it->second.routes.at(self).epoch, m.next_attempt, m.request_id}});
}

void Rooms::offer(SessionId self, Room& room, const CM::Offer& m) {
  const ClientId client = members_.at(self).client;
  auto it = room.streams.find(m.stream);
  if (m.stream == self) {
    if (it == room.streams.end()) return error(client, ErrorCode::NotPublishing, "nenhuma transmissão");
  } else {
    if (it == room.streams.end()) return error(client, ErrorCode::UnknownStream, "transmissão desconhecida");
    auto route = it->second.routes.find(self);
    if (route == it->second.routes.end()) return error(client, ErrorCode::NotWatching, "não está assistindo");
    // Compares optionals, so an offer without an attempt matches only a watch that had none. After
    // a restart from attempt 1 to 2, an offer still naming 1 is refused.
    if (route->second.watch_attempt != m.watch_attempt) {
      return error(client, ErrorCode::RouteMismatch, "oferta de outra tentativa");
    }
  }
  if (!sfu_possible(room)) {
    return error(client, ErrorCode::SfuUnavailable, std::string(kNoMediaServerText));
  }
  // One call serves both directions: an offer for the member's own stream is the publishing leg
  // and carries no watch attempt, while one for another stream is a viewing leg.
  auto answer = media_->offer(self, m.stream, m.stream == self ? std::nullopt : m.watch_attempt, m.sdp);
  if (!answer) return error(client, answer.error().code, answer.error().message);
  send(self, SM{SM::Answer{m.stream == self ? std::nullopt : m.watch_attempt, m.stream, std::move(*answer)}});
  if (m.stream != self) {
    // The height asked for before the leg existed.
    if (auto height = it->second.routes.at(self).max_height) media_->set_layer(self, m.stream, height);
  }
}

void Rooms::set_layer(SessionId self, Room& room, const CM::SetLayer& m) {
  auto it = room.streams.find(m.stream);
  if (it == room.streams.end()) return;
  auto route = it->second.routes.find(self);
  if (route == it->second.routes.end()) return;
  // Remembered whatever the mode, so that offer() can apply it later. An empty height replaces an
  // earlier limit.
  route->second.max_height = m.max_height;
  if (route->second.mode == RouteMode::P2p) {
    // On a direct route the publisher does the limiting, and it is told only if it enabled direct
    // layers. The media plane is not involved.
    if (members_.at(m.stream).direct_layers) {
      send(m.stream, SM{SM::DirectLayer{m.stream, route->second.epoch, m.max_height}});
    }
    return;
  }
  media_->set_layer(self, m.stream, m.max_height);
}

// ---- routes ----

// A new epoch for the viewer's watch of the stream, by the room's policy.
void Rooms::route(Room& room, SessionId stream_id, Stream& stream, SessionId viewer, bool after_direct_failure) {
  Route& r = stream.routes.at(viewer);
  // Viewers and publisher draw from the same counter, so no two routes of a stream share an epoch.
  // With a direct policy, publishing takes 1 and the first two viewers get 2 and 3.
  r.epoch = ++stream.epochs;
  const bool sfu_only = members_.at(viewer).route == protocol::JoinRoute::Sfu ||
                        members_.at(stream_id).route == protocol::JoinRoute::Sfu;
  // The media server is used only if possible, and then for a failed direct route, for an Sfu
  // policy, or when either end joined as Sfu-only. The last case cannot fall back to a direct
  // route, hence the pending branch below.
  const bool sfu = sfu_possible(room) &&
                   (after_direct_failure || room.options.routing == RoutePolicy::Sfu || sfu_only);
  if (sfu) {
    r.mode = RouteMode::Sfu;
    send(viewer, SM{SM::Route{r.watch_attempt, stream_id, r.epoch, r.mode, {}, {}}});
    publisher_to_sfu(stream_id, stream);
  } else if (sfu_only) {
    // A member that takes media only through a media server waits while there is none.
    r.mode = RouteMode::Pending;
    send(viewer, SM{SM::Route{r.watch_attempt, stream_id, r.epoch, r.mode, {}, {}}});
  } else {
    r.mode = RouteMode::P2p;
    const auto& ice = room.options.ice_servers;
    // Both ends get the same epoch and each is given the other as its peer. relay() and
    // direct_failed() later find the route by that epoch.
    send(viewer, SM{SM::Route{r.watch_attempt, stream_id, r.epoch, r.mode, stream_id, ice}});
    send(stream_id, SM{SM::Route{{}, stream_id, r.epoch, r.mode, viewer, ice}});
  }
}

// The publisher sends to the media server once it is told so.
void Rooms::publisher_to_sfu(SessionId stream_id, Stream& stream) {
  // However many viewers use the media server, the publisher is told once; the epoch stays set
  // until the stream is erased.
  if (stream.publisher_sfu) return;
  stream.publisher_sfu = ++stream.epochs;
  send(stream_id, SM{SM::Route{{}, stream_id, *stream.publisher_sfu, RouteMode::Sfu, {}, {}}});
}

// The publisher's end of a direct route is told that it ended.
void Rooms::close_direct(SessionId stream_id, const Route& r) {
  // Reads the epoch from the route, so it must be called before the route is replaced or erased.
  // Routes in other modes have no direct peer to tell.
  if (r.mode == RouteMode::P2p) send(stream_id, SM{SM::P2pClose{stream_id, r.epoch}});
}

void Rooms::send_watchers(const Room& room, SessionId stream_id, const Stream& stream) {
  SM::StreamWatchers m{stream_id, {}};
  for (const auto& [viewer, r] : stream.routes) m.watchers.push_back(viewer);
  broadcast(room, SM{std::move(m)});
}

// Direct negotiation goes to the other end of the current direct route that the stream and epoch name;
// negotiation of another epoch, or from a member outside that route, is dropped.
template <class P2p>
void Rooms::relay(SessionId self, Room& room, const P2p& m) {
  auto it = room.streams.find(m.stream);
  if (it == room.streams.end()) return;
  for (const auto& [viewer, r] : it->second.routes) {
    // Epochs are unique within a stream, so at most one route can match and the loop ends there.
    // Messages from before a restart carry the old epoch and match nothing.
    if (r.epoch != m.epoch || r.mode != RouteMode::P2p) continue;
    if (self != viewer && self != m.stream) return;
    const SessionId other = self == m.stream ? viewer : m.stream;
    if constexpr (std::is_same_v<P2p, CM::P2pOffer>) {
      send(other, SM{SM::P2pOffer{m.stream, m.epoch, m.sdp}});
    } else if constexpr (std::is_same_v<P2p, CM::P2pAnswer>) {
      send(other, SM{SM::P2pAnswer{m.stream, m.epoch, m.sdp}});
    } else {
      send(other, SM{SM::P2pIceCandidate{m.stream, m.epoch, m.candidate, m.sdp_mid, m.sdp_m_line_index}});
    }
    return;
  }
}

// A direct route failed at either end: through the media server when the policy and the room allow it,
// else the viewer's watch ends with `media_closed` "p2p_failed".
void Rooms::direct_failed(SessionId self, Room& room, const CM::P2pFailed& m) {
  auto it = room.streams.find(m.stream);
  if (it == room.streams.end()) return;
  Stream& stream = it->second;
  // Both ends may report the same failure. The first report moves the route to a new epoch or
  // erases it, so the second finds no match and is ignored.
  auto found = std::find_if(stream.routes.begin(), stream.routes.end(), [&](const auto& entry) {
    return entry.second.epoch == m.epoch && entry.second.mode == RouteMode::P2p;
  });
  if (found == stream.routes.end()) return;
  const SessionId viewer = found->first;
  if (self != viewer && self != m.stream) return;
  // Only the end that did not report needs telling. If the publisher reports, the viewer learns of
  // it from its new route or from MediaClosed below.
  if (self == viewer) send(m.stream, SM{SM::P2pClose{m.stream, m.epoch}});
  if (room.options.routing == RoutePolicy::P2pThenSfu && sfu_possible(room)) {
    route(room, m.stream, stream, viewer, true);
    return;
  }
  // Copied because the next line destroys the route it is read from, while the viewer's notice
  // still needs it.
  const std::optional<std::uint64_t> attempt = found->second.watch_attempt;
  stream.routes.erase(found);
  send(viewer, SM{SM::MediaClosed{attempt, m.stream, "p2p_failed"}});
  send_watchers(room, m.stream, stream);
}

// ---- remote control ----

void Rooms::control(SessionId self, Room& room, const CM::Kind& kind) {
  const ClientId client = members_.at(self).client;
  if (const auto* m = std::get_if<CM::ControlRequest>(&kind)) {
    if (!room.streams.contains(m->stream)) return error(client, ErrorCode::UnknownStream, "transmissão desconhecida");
    if (m->stream == self) return error(client, ErrorCode::Forbidden, "a própria transmissão");
    // A request changes nothing here; it is only passed to the stream's publisher, who answers
    // with a grant if it agrees.
    send(m->stream, SM{SM::ControlRequested{self, m->kind}});
    return;
  }
  if (const auto* m = std::get_if<CM::ControlRevoke>(&kind)) {
    auto it = room.streams.find(m->stream);
    if (it == room.streams.end()) return error(client, ErrorCode::UnknownStream, "transmissão desconhecida");
    auto& players = it->second.control.players;
    if (m->stream == self) {
      // The host ends one player's control, or everyone's.
      if (m->session) {
        std::erase_if(players, [&](const protocol::Player& p) { return p.session == *m->session; });
      } else {
        players.clear();
      }
    } else {
      // A viewer gives its own control back.
      if ((m->session && *m->session != self) ||
          std::none_of(players.begin(), players.end(), [&](const protocol::Player& p) { return p.session == self; })) {
        // Refused when the viewer names someone else's session or is not a player itself, so a
        // viewer can end no control but its own.
        return error(client, ErrorCode::NotController, "não controla esta transmissão");
      }
      std::erase_if(players, [&](const protocol::Player& p) { return p.session == self; });
    }
    control_changed(room, it->second);
    return;
  }
  // control_grant, control_set: the host gives a member permissions on its own stream.
  const auto [controller, permissions] = std::visit(
      [](const auto& m) -> std::pair<SessionId, protocol::ControlPermissions> {
        using K = std::decay_t<decltype(m)>;
        // Grant and set are treated alike: both add the member as a player or replace the
        // permissions it has.
        if constexpr (std::is_same_v<K, CM::ControlGrant> || std::is_same_v<K, CM::ControlSet>) {
          return {m.controller, m.permissions};
        } else {
          // The visitor must compile for every message kind, but in_room() passes only the four
          // control kinds and two have already returned above, so this branch is not reached.
          return {};
        }
      },
      kind);
  // The stream is looked up by the sender's own session, so a member can give out control of
  // nothing but its own stream.
  auto it = room.streams.find(self);
  if (it == room.streams.end()) return error(client, ErrorCode::NotPublishing, "nenhuma transmissão");
  if (controller == self || std::find(room.members.begin(), room.members.end(), controller) == room.members.end()) {
    return error(client, ErrorCode::Forbidden, "membro desconhecido");
  }
  auto& players = it->second.control.players;
  auto player = std::find_if(players.begin(), players.end(), [&](const protocol::Player& p) { return p.session == controller; });
  if (player == players.end()) {
    players.push_back({controller, permissions});
  } else {
    // Replaced in place, which keeps the player's position in the list and so its precedence in
    // control_changed().
    player->permissions = permissions;
  }
  control_changed(room, it->second);
}

// Recomputes the single controller from the player list and raises the grant number. The first
// player with keyboard or mouse wins: if A has neither and B has the mouse, B is shown; if nobody
// has either, the controller stays empty. Call it after each change to the players.
void Rooms::control_changed(const Room& room, Stream& stream) {
  protocol::ControlState& state = stream.control;
  ++state.grant;
  state.controller.reset();
  state.permissions = {};
  for (const protocol::Player& p : state.players) {
    if (!controls(p.permissions)) continue;
    state.controller = p.session;
    state.permissions = p.permissions;
    break;
  }
  broadcast(room, SM{SM::ControlState{state}});
}

void Rooms::drop_player(Room& room, SessionId player) {
  for (auto& [id, stream] : room.streams) {
    // Broadcasts only for streams where the member really was a player, so other streams keep
    // their grant number.
    if (std::erase_if(stream.control.players, [&](const protocol::Player& p) { return p.session == player; }) > 0) {
      control_changed(room, stream);
    }
  }
}

// ---- what the media plane tells ----

void Rooms::stream_layer(SessionId viewer, SessionId stream, std::uint64_t epoch, std::optional<std::string> current,
                         std::vector<protocol::Layer> available) {
  // Drops news about a route that has since been replaced or has ended; a missing route gives an
  // empty optional, which never equals an epoch.
  if (route_epoch(viewer, stream) != epoch) return;
  send(viewer, SM{SM::StreamLayer{stream, std::move(current), std::move(available)}});
}

void Rooms::media_closed(SessionId member, SessionId stream_id, std::optional<std::uint64_t> watch_attempt,
                         std::string reason) {
  auto it = members_.find(member);
  if (it == members_.end()) return;
  Room& room = rooms_.at(it->second.room);
  auto stream = room.streams.find(stream_id);
  if (stream == room.streams.end()) return;
  // A member's stream is keyed by its own session, so equal ids mean the publishing leg closed.
  // The publisher is told directly because unpublish() leaves it out of the StreamStopped
  // broadcast.
  if (member == stream_id) {
    // The publisher stops without `unpublish`: its stream ends here.
    send(member, SM{SM::MediaClosed{watch_attempt, stream_id, std::move(reason)}});
    unpublish(member, room);
    return;
  }
  // The route may already be gone, in which case the watcher list is not sent again. The member is
  // told of the closing either way, as long as the stream exists.
  if (auto r = stream->second.routes.find(member); r != stream->second.routes.end()) {
    // The viewer stops watching without `unwatch`.
    stream->second.routes.erase(r);
    send_watchers(room, stream_id, stream->second);
  }
  send(member, SM{SM::MediaClosed{watch_attempt, stream_id, std::move(reason)}});
}

void Rooms::reception_state(SessionId viewer, SessionId stream_id, bool compatible, protocol::SafeCodecSpec codec) {
  auto it = members_.find(viewer);
  // Only to a client that opted in.
  if (it == members_.end() || !it->second.reception_updates) return;
  const Room& room = rooms_.at(it->second.room);
  auto stream = room.streams.find(stream_id);
  if (stream == room.streams.end()) return;
  auto r = stream->second.routes.find(viewer);
  if (r == stream->second.routes.end()) return;
  // A watch without an attempt number is reported as attempt 0, the same convention restart() uses
  // when comparing.
  send(viewer, SM{SM::ReceptionState{stream_id, r->second.epoch, r->second.watch_attempt.value_or(0),
                                     compatible ? protocol::CodecSupport::Compatible
                                                : protocol::CodecSupport::CodecUnsupported,
                                     std::move(codec)}});
}

std::optional<std::uint64_t> Rooms::route_epoch(SessionId viewer, SessionId stream_id) const {
  auto it = members_.find(viewer);
  if (it == members_.end()) return std::nullopt;
  const Room& room = rooms_.at(it->second.room);
  auto stream = room.streams.find(stream_id);
  if (stream == room.streams.end()) return std::nullopt;
  // The publisher has no entry among the viewers. Its epoch is the one of its media-server route,
  // empty until publisher_to_sfu() has run.
  if (viewer == stream_id) return stream->second.publisher_sfu;
  auto r = stream->second.routes.find(viewer);
  if (r == stream->second.routes.end()) return std::nullopt;
  return r->second.epoch;
}

// Searches every room because the caller gives only the stream. Session ids are unique across
// rooms, so the first hit is the right one; an unknown stream gives an empty list.
std::vector<protocol::Layer> Rooms::stream_layers(SessionId stream_id) const {
  for (const auto& [id, room] : rooms_) {
    if (auto s = room.streams.find(stream_id); s != room.streams.end()) return s->second.layers;
  }
  return {};
}

}  // namespace tavimo::room_server
