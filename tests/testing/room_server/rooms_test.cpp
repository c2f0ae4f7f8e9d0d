// The room logic without sockets: routes by policy and their epochs, the fallback of a failed direct route,
// the answers to wrong requests, restarts, the media plane's seam, remote control and live changes.
#include "testing/room_server/rooms.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tavimo::room_server {
namespace {

using protocol::ClientMessage;
using protocol::ErrorCode;
using protocol::RouteMode;
using protocol::ServerMessage;
using CM = ClientMessage;
using SM = ServerMessage;

// Stands in for the connections: messages are kept per client in the order sent. A close is only
// noted and never reported back to the rooms, so a test that wants a connection to end calls
// `gone` itself.
struct FakeLinks final : Rooms::Links {
  std::map<ClientId, std::vector<ServerMessage>> sent;
  std::vector<ClientId> closed;
  void send(ClientId client, const ServerMessage& message) override { sent[client].push_back(message); }
  void close(ClientId client, std::uint16_t, std::string_view) override { closed.push_back(client); }
};

// A media server that accepts every offer with the same answer and notes the calls as text.
// Candidates and close_member leave no trace, so a test can't check them through `calls`.
struct FakePlane final : MediaPlane {
  bool on = true;
  std::vector<std::string> calls;
  bool available() const override { return on; }
  std::expected<std::string, MediaRefusal> offer(SessionId member, SessionId stream,
                                                 std::optional<std::uint64_t> attempt, std::string_view) override {
    // An offer without an attempt is written with a dash: member 1 on stream 1 gives "offer 1 1
    // -", and with attempt 5 "offer 1 1 5".
    calls.push_back("offer " + std::to_string(member.value) + " " + std::to_string(stream.value) + " " +
                    (attempt ? std::to_string(*attempt) : "-"));
    return "v=0 answer";
  }
  void add_candidate(SessionId, std::string_view) override {}
  void set_layer(SessionId viewer, SessionId stream, std::optional<std::uint32_t> h) override {
    // No height is written as 0, so viewer 2 lifting its limit on stream 1 reads "set_layer 2 1
    // 0".
    calls.push_back("set_layer " + std::to_string(viewer.value) + " " + std::to_string(stream.value) + " " +
                    std::to_string(h.value_or(0)));
  }
  void close(SessionId member, SessionId stream) override {
    calls.push_back("close " + std::to_string(member.value) + " " + std::to_string(stream.value));
  }
  void close_member(SessionId) override {}
};

class RoomsFixture : public ::testing::Test {
protected:
  // Calling it again destroys the old Rooms and starts with none of its members. The fakes are not
  // reset: `links.sent`, `links.closed` and `plane.calls` keep what earlier rounds left, so tests
  // that loop over make() clear `sent` themselves.
  void make(RoomOptions room = {}, bool plane_on = true) {
    options.rooms = std::move(room);
    plane.on = plane_on;
    rooms.emplace(options, plane, links);
  }

  // Joins client `c` to "sala"; its session.
  SessionId join(ClientId c, protocol::JoinRoute route = protocol::JoinRoute::Auto,
                 std::optional<std::string> device = {}) {
    rooms->message(c, CM{CM::Join{*protocol::validate_room_id("sala"), route, {}, "n", device, {}, {}, {}}});
    // Dereferenced unchecked, so use this helper only where the join must succeed. It sends no
    // token; a test whose room has one needs its own join.
    return *rooms->session_of(c);
  }
  void say(ClientId c, CM::Kind kind) { rooms->message(c, CM{std::move(kind)}); }

  // What client `c` got since the last look.
  std::vector<ServerMessage> take(ClientId c) { return std::exchange(links.sent[c], {}); }
  // Empties the client's whole mailbox and keeps only kind K; messages of other kinds are lost. To
  // check two kinds from the same step, or their order, use take() once and look through its
  // result.
  template <class K>
  std::vector<K> take_kind(ClientId c) {
    std::vector<K> out;
    for (auto& m : take(c)) {
      if (auto* k = std::get_if<K>(&m.kind)) out.push_back(*k);
    }
    return out;
  }

  // A publisher on client 1 and a viewer on client 2 watching with attempt 5; nothing left unread.
  void publisher_and_viewer() {
    // The order matters: Watch names the publisher's session, and a watch of a session without a
    // stream is refused with UnknownStream. The messages these steps cause stay in the mailboxes,
    // so a test first picks the viewer's route from them and then calls take() before it checks
    // anything later.
    publisher = join(1);
    viewer = join(2);
    say(1, CM::Publish{});
    say(2, CM::Watch{5, publisher, {}});
  }

  ServerOptions options;
  FakeLinks links;
  FakePlane plane;
  // Declared after the options and both fakes, so it is destroyed before them and never outlives
  // what it was given. Empty until make() runs.
  std::optional<Rooms> rooms;
  SessionId publisher{}, viewer{};
};

// Each row gives the route the publisher gets on Publish, before anyone watches, and the one the
// viewer gets on Watch. In "p2p, viewer takes sfu only" the publisher first gets Pending, then the
// viewer gets Sfu, and the publisher is sent a second route, also Sfu.
TEST_F(RoomsFixture, RoutesByPolicy) {
  struct Row {
    const char* name;
    RoutePolicy policy;
    bool direct_only, plane_on;
    protocol::JoinRoute viewer_route;
    RouteMode publish_route, viewer_mode;
  } rows[] = {
      {"p2p", RoutePolicy::P2p, false, true, protocol::JoinRoute::Auto, RouteMode::Pending, RouteMode::P2p},
      {"sfu", RoutePolicy::Sfu, false, true, protocol::JoinRoute::Auto, RouteMode::Sfu, RouteMode::Sfu},
      {"sfu, no media server", RoutePolicy::Sfu, false, false, protocol::JoinRoute::Auto, RouteMode::Pending,
       RouteMode::P2p},
      {"sfu, direct only", RoutePolicy::Sfu, true, true, protocol::JoinRoute::Auto, RouteMode::Pending,
       RouteMode::P2p},
      {"p2p, viewer takes sfu only", RoutePolicy::P2p, false, true, protocol::JoinRoute::Sfu, RouteMode::Pending,
       RouteMode::Sfu},
      {"viewer takes sfu only, none there", RoutePolicy::P2p, false, false, protocol::JoinRoute::Sfu,
       RouteMode::Pending, RouteMode::Pending},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The mailboxes outlive make(), so unread messages of the last row would be counted in this
    // one.
    links.sent.clear();
    RoomOptions room;
    room.routing = r.policy;
    room.direct_only = r.direct_only;
    room.ice_servers = {{{"stun:127.0.0.1:3478"}, {}, {}}};
    make(room, r.plane_on);
    const SessionId p = join(1);
    const SessionId v = join(2, r.viewer_route);
    say(1, CM::Publish{});
    auto published = take_kind<SM::Route>(1);
    // Exactly one route: a Publish is answered with Pending even when nothing can be negotiated
    // yet, rather than with silence.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].mode, r.publish_route);

    say(2, CM::Watch{5, p, {}});
    auto to_viewer = take_kind<SM::Route>(2);
    ASSERT_EQ(to_viewer.size(), 1u);
    EXPECT_EQ(to_viewer[0].mode, r.viewer_mode);
    EXPECT_EQ(to_viewer[0].watch_attempt, 5u);
    // Epochs grow across the members of a room, not per member: the viewer's first route is
    // already above the one the publisher got on Publish.
    EXPECT_GT(to_viewer[0].epoch, published[0].epoch);
    auto to_publisher = take_kind<SM::Route>(1);
    if (r.viewer_mode == RouteMode::P2p) {
      EXPECT_EQ(to_viewer[0].peer, p);
      EXPECT_EQ(to_viewer[0].ice_servers, room.ice_servers);
      ASSERT_EQ(to_publisher.size(), 1u);
      EXPECT_EQ(to_publisher[0].mode, RouteMode::P2p);
      EXPECT_EQ(to_publisher[0].peer, v);
      // Both ends of a direct route carry the same epoch. The relay depends on it, since offers,
      // answers and candidates name only the stream and the epoch, not the receiver.
      EXPECT_EQ(to_publisher[0].epoch, to_viewer[0].epoch);
    } else if (r.viewer_mode == RouteMode::Sfu && r.publish_route != RouteMode::Sfu) {
      // The publisher is sent to the media server once a viewer needs it there.
      ASSERT_EQ(to_publisher.size(), 1u);
      EXPECT_EQ(to_publisher[0].mode, RouteMode::Sfu);
    } else {
      // Two cases end here: the publisher is already on the media server, or the viewer itself is
      // left Pending and there is nothing to ask of the publisher.
      EXPECT_TRUE(to_publisher.empty());
    }
  }
}

// The fake plane is on throughout; only the room's own switch is off. So Pending and
// SfuUnavailable here come from the room's setting, not from a lack of a media server.
TEST_F(RoomsFixture, ARoomsMediaServerSwitchesWithRoomUpdated) {
  RoomOptions room;
  room.routing = RoutePolicy::Sfu;
  room.media = false;
  make(room);
  publisher = join(1);
  EXPECT_EQ(take_kind<SM::Joined>(1).at(0).capabilities, (protocol::RoomCapabilities{false, false}));
  say(1, CM::Publish{});
  EXPECT_EQ(take_kind<SM::Route>(1).at(0).mode, RouteMode::Pending);
  say(1, CM::Offer{{}, publisher, "v=0"});
  EXPECT_EQ(take_kind<SM::Error>(1).at(0).code, ErrorCode::SfuUnavailable);

  // The stream published while media was off is not moved by the switch itself: the publisher
  // hears of the new capabilities now and gets its Sfu route once a viewer watches.
  EXPECT_TRUE(rooms->set_room_media("sala", true));
  EXPECT_EQ(take_kind<SM::RoomUpdated>(1).at(0).capabilities, (protocol::RoomCapabilities{true, false}));
  viewer = join(2);
  say(2, CM::Watch{5, publisher, {}});
  EXPECT_EQ(take_kind<SM::Route>(2).at(0).mode, RouteMode::Sfu);
  EXPECT_EQ(take_kind<SM::Route>(1).at(0).mode, RouteMode::Sfu);  // the publisher goes there too
  // Nobody has joined this room, so there is nothing to switch and the call returns false.
  EXPECT_FALSE(rooms->set_room_media("nenhuma", true));
}

// Under P2pThenSfu the watch starts direct in both rounds. Whether there is a media server matters
// only once the direct route fails.
TEST_F(RoomsFixture, FailedDirectRouteGoesThroughTheMediaServerOrEndsTheWatch) {
  for (bool plane_on : {true, false}) {
    SCOPED_TRACE(plane_on ? "media server" : "none");
    links.sent.clear();
    RoomOptions room;
    room.routing = RoutePolicy::P2pThenSfu;
    make(room, plane_on);
    publisher_and_viewer();
    auto direct = take_kind<SM::Route>(2).at(0);
    ASSERT_EQ(direct.mode, RouteMode::P2p);
    take(1);

    // A report counts only for the epoch of the current route. Otherwise a late report about an
    // old route would tear down the one that replaced it.
    say(2, CM::P2pFailed{publisher, direct.epoch + 1});  // another epoch: nothing
    EXPECT_TRUE(take(1).empty() && take(2).empty());
    say(2, CM::P2pFailed{publisher, direct.epoch});
    auto to_publisher = take(1);
    ASSERT_FALSE(to_publisher.empty());
    // The close comes before the new route and carries the old epoch, so the publisher knows which
    // direct connection to drop.
    EXPECT_EQ(std::get<SM::P2pClose>(to_publisher[0].kind), (SM::P2pClose{publisher, direct.epoch}));
    auto to_viewer = take(2);
    ASSERT_FALSE(to_viewer.empty());
    if (plane_on) {
      const auto& r = std::get<SM::Route>(to_viewer[0].kind);
      EXPECT_EQ(r.mode, RouteMode::Sfu);
      EXPECT_GT(r.epoch, direct.epoch);
      // The fallback gets a new epoch but keeps attempt 5: for the viewer it is still the same
      // watch, on another route.
      EXPECT_EQ(r.watch_attempt, 5u);
      ASSERT_EQ(to_publisher.size(), 2u);
      EXPECT_EQ(std::get<SM::Route>(to_publisher[1].kind).mode, RouteMode::Sfu);
      // The relay of that epoch is over.
      say(1, CM::P2pOffer{publisher, direct.epoch, "v=0"});
      EXPECT_TRUE(take(2).empty());
    } else {
      // MediaClosed comes first here and the emptied watcher list second. When the media plane
      // itself reports the end, as in the `media_closed` test below, the two arrive the other way
      // round.
      EXPECT_EQ(std::get<SM::MediaClosed>(to_viewer[0].kind), (SM::MediaClosed{5, publisher, "p2p_failed"}));
      EXPECT_EQ(std::get<SM::StreamWatchers>(to_viewer.at(1).kind).watchers, std::vector<SessionId>{});
    }
  }
}

TEST_F(RoomsFixture, DirectNegotiationIsRelayedToTheOtherEndOfItsEpoch) {
  make();
  publisher_and_viewer();
  // A third member that neither publishes nor watches, to show that being in the room is not
  // enough to take part in a negotiation.
  join(3);
  const std::uint64_t epoch = take_kind<SM::Route>(2).at(0).epoch;
  take(1);
  take(2);
  take(3);
  say(1, CM::P2pOffer{publisher, epoch, "offer"});
  say(2, CM::P2pAnswer{publisher, epoch, "answer"});
  say(2, CM::P2pIceCandidate{publisher, epoch, "candidate:1", "0", 0});
  say(3, CM::P2pOffer{publisher, epoch, "intruder"});  // not an end of the route
  say(1, CM::P2pOffer{publisher, epoch + 9, "stale"});
  // The whole list is compared, so this also shows that neither "intruder" nor "stale" was
  // relayed.
  EXPECT_EQ(take_kind<SM::P2pOffer>(2), (std::vector<SM::P2pOffer>{{publisher, epoch, "offer"}}));
  auto to_publisher = take(1);
  ASSERT_EQ(to_publisher.size(), 2u);
  EXPECT_EQ(std::get<SM::P2pAnswer>(to_publisher[0].kind).sdp, "answer");
  EXPECT_EQ(std::get<SM::P2pIceCandidate>(to_publisher[1].kind).sdp_mid, "0");
  // The outsider's offer is dropped in silence: it gets no error.
  EXPECT_TRUE(take(3).empty());
}

TEST_F(RoomsFixture, WrongRequestsGetTheirErrorCodes) {
  RoomOptions room;
  room.token = "segredo-123";
  make(room, false);
  struct Row {
    const char* name;
    CM::Kind request;
    ErrorCode code;
  };
  // The fixture's join() sends no token and would be refused in this room, so this one passes it
  // as the third field.
  const auto joined = [&](ClientId c) {
    rooms->message(c, CM{CM::Join{*protocol::validate_room_id("sala"), {}, "segredo-123", {}, {}, {}, {}, {}}});
    return *rooms->session_of(c);
  };
  say(9, CM::Publish{});
  EXPECT_EQ(std::get<SM::Error>(take(9).at(0).kind).code, ErrorCode::NotJoined);
  rooms->message(9, CM{CM::Join{*protocol::validate_room_id("sala"), {}, "errado-123", {}, {}, {}, {}, {}}});
  EXPECT_EQ(std::get<SM::Error>(take(9).at(0).kind).code, ErrorCode::InvalidToken);
  // A refused join leaves no session behind, so the client is as much outside as before it tried.
  EXPECT_FALSE(rooms->session_of(9));

  const SessionId p = joined(1);
  joined(2);
  say(1, CM::Publish{});
  take(1);
  take(2);
  // All rows are sent by client 2, which has joined but neither publishes nor watches, while
  // client 1 has a stream. Each request is refused and changes nothing, so the rows don't depend
  // on their order. "offer without a watch" shows the order of the checks: with no media server
  // either, the missing watch is what gets reported.
  const Row rows[] = {
      {"join twice", CM::Join{*protocol::validate_room_id("sala"), {}, "segredo-123", {}, {}, {}, {}, {}},
       ErrorCode::AlreadyJoined},
      {"unpublish without a stream", CM::Unpublish{}, ErrorCode::NotPublishing},
      {"update without a stream", CM::UpdatePublication{}, ErrorCode::NotPublishing},
      {"watch of no stream", CM::Watch{1, SessionId{999}, {}}, ErrorCode::UnknownStream},
      {"unwatch of no watch", CM::Unwatch{p}, ErrorCode::NotWatching},
      {"offer without a watch", CM::Offer{1, p, "v=0"}, ErrorCode::NotWatching},
      {"whip off", CM::WhipToken{}, ErrorCode::WhipDisabled},
      {"control of no stream", CM::ControlRequest{SessionId{999}, {}}, ErrorCode::UnknownStream},
      {"grant without a stream", CM::ControlGrant{p, {}}, ErrorCode::NotPublishing},
      {"revoke by a non-player", CM::ControlRevoke{p, {}}, ErrorCode::NotController},
  };
  for (const Row& r : rows) {
    say(2, r.request);
    auto got = take(2);
    // The error must be the only reply; a refused request has no other effect the sender could
    // see.
    ASSERT_EQ(got.size(), 1u) << r.name;
    EXPECT_EQ(std::get<SM::Error>(got[0].kind).code, r.code) << r.name;
  }
  say(1, CM::Publish{});
  EXPECT_EQ(std::get<SM::Error>(take(1).at(0).kind).code, ErrorCode::AlreadyPublishing);
  say(2, CM::Watch{1, p, {}});
  take(2);
  // A new attempt number doesn't replace a running watch. Moving to another attempt is what
  // RestartReception is for.
  say(2, CM::Watch{2, p, {}});
  EXPECT_EQ(std::get<SM::Error>(take(2).at(0).kind).code, ErrorCode::AlreadyWatching);
  // The same request as in the table, but now the watch exists, so the check gets as far as the
  // media server and finds none.
  say(2, CM::Offer{1, p, "v=0"});  // no media server
  EXPECT_EQ(std::get<SM::Error>(take(2).at(0).kind).code, ErrorCode::SfuUnavailable);
  rooms->unreadable(2, "expected value at line 1 column 2");
  EXPECT_EQ(std::get<SM::Error>(take(2).at(0).kind).code, ErrorCode::InvalidMessage);
  EXPECT_TRUE(rooms->session_of(2));  // still in the room
}

TEST_F(RoomsFixture, RestartNeedsTheCurrentAttemptAndGivesANewEpoch) {
  make();
  publisher_and_viewer();
  const std::uint64_t epoch = take_kind<SM::Route>(2).at(0).epoch;
  take(1);
  // The fields after the epoch are the current attempt, the next attempt and a request number. The
  // watch runs as attempt 5, so naming 4 is stale. The next request names 5 correctly but a stream
  // that isn't watched.
  say(2, CM::RestartReception{publisher, epoch, 4, 6, 77});
  EXPECT_EQ(take_kind<SM::ReceptionRestartRejected>(2).at(0).reason, protocol::RestartRejectReason::StaleAttempt);
  say(2, CM::RestartReception{SessionId{999}, epoch, 5, 6, 78});
  EXPECT_EQ(take_kind<SM::ReceptionRestartRejected>(2).at(0).reason, protocol::RestartRejectReason::NotWatching);

  // The refused requests left the watch alone, so the same epoch and attempt 5 are still current.
  // Attempt 6 takes over, and 79 comes back in the reply so that the client can match it to its
  // request.
  say(2, CM::RestartReception{publisher, epoch, 5, 6, 79});
  auto got = take(2);
  // The route comes before the confirmation, so the client already knows the epoch that the
  // confirmation names.
  ASSERT_EQ(got.size(), 2u);
  const auto& route = std::get<SM::Route>(got[0].kind);
  EXPECT_EQ(route.watch_attempt, 6u);
  EXPECT_GT(route.epoch, epoch);
  EXPECT_EQ(std::get<SM::ReceptionRestarted>(got[1].kind), (SM::ReceptionRestarted{publisher, route.epoch, 6, 79}));
  auto to_publisher = take(1);
  ASSERT_EQ(to_publisher.size(), 2u);
  EXPECT_EQ(std::get<SM::P2pClose>(to_publisher[0].kind).epoch, epoch);  // the old direct route ends
  EXPECT_EQ(std::get<SM::Route>(to_publisher[1].kind).epoch, route.epoch);
}

TEST_F(RoomsFixture, OffersGoToTheMediaPlaneAndItsEventsToTheMembers) {
  RoomOptions room;
  room.routing = RoutePolicy::Sfu;
  make(room);
  publisher_and_viewer();
  const std::uint64_t epoch = take_kind<SM::Route>(2).at(0).epoch;
  take(1);
  say(1, CM::Offer{{}, publisher, "v=0 pub"});
  // An answer without an attempt belongs to the publisher's own offer; a viewer's answer carries
  // its watch attempt, as the 5 below.
  EXPECT_EQ(take_kind<SM::Answer>(1), (std::vector<SM::Answer>{{std::nullopt, publisher, "v=0 answer"}}));
  // The watch is attempt 5, so an offer made for attempt 4 is refused rather than answered on a
  // route it wasn't meant for.
  say(2, CM::Offer{4, publisher, "v=0 old"});
  EXPECT_EQ(take_kind<SM::Error>(2).at(0).code, ErrorCode::RouteMismatch);
  say(2, CM::Offer{5, publisher, "v=0 view"});
  EXPECT_EQ(take_kind<SM::Answer>(2).at(0).watch_attempt, 5u);
  say(2, CM::SetLayer{publisher, 360});
  EXPECT_EQ(plane.calls.back(), "set_layer " + std::to_string(viewer.value) + " " + std::to_string(publisher.value) +
                                    " 360");
  // Neither the offers nor the layer change started a new route. The reports below must carry this
  // epoch to reach the viewer.
  EXPECT_EQ(rooms->route_epoch(viewer, publisher), epoch);

  rooms->stream_layer(viewer, publisher, epoch + 1, "360", {});  // a past route: not sent
  EXPECT_TRUE(take(2).empty());
  rooms->stream_layer(viewer, publisher, epoch, "360", {{"360", 640, 360, 500}});
  EXPECT_EQ(take_kind<SM::StreamLayer>(2).at(0).current, "360");

  // Reception updates only after the client opted in.
  const protocol::SafeCodecSpec h264{"H264", 90000, "profile-level-id=42e01f"};
  rooms->reception_state(viewer, publisher, true, h264);
  EXPECT_TRUE(take_kind<SM::ReceptionState>(2).empty());
  say(2, CM::EnableReceptionUpdates{});
  // Reported again on purpose: the first report was not kept, and opting in doesn't replay it. One
  // message in total is expected from the opt-in and this second report.
  rooms->reception_state(viewer, publisher, true, h264);
  EXPECT_EQ(take_kind<SM::ReceptionState>(2).size(), 1u);

  rooms->media_closed(viewer, publisher, 5, "ice_disconnected");
  auto got = take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<SM::StreamWatchers>(got[0].kind));
  EXPECT_EQ(std::get<SM::MediaClosed>(got[1].kind).reason, "ice_disconnected");
  EXPECT_FALSE(rooms->route_epoch(viewer, publisher));  // the watch ended with it
}

TEST_F(RoomsFixture, RemoteControlStateFollowsGrantsRevokesAndLeaving) {
  make();
  publisher_and_viewer();
  take(1);
  take(2);
  say(2, CM::ControlRequest{publisher, protocol::ControlKind::Play});
  EXPECT_EQ(take_kind<SM::ControlRequested>(1).at(0), (SM::ControlRequested{viewer, protocol::ControlKind::Play}));

  // Each change of rights raises `grant` by one: 1 after this grant, 2 after the ControlSet below.
  // A viewer with play alone is listed in `players` but is not the controller.
  say(1, CM::ControlGrant{viewer, {false, false, true}});  // play only: no controller
  auto state = take_kind<SM::ControlState>(2).at(0).state;
  EXPECT_EQ(state.grant, 1u);
  EXPECT_FALSE(state.controller);
  ASSERT_EQ(state.players.size(), 1u);
  say(1, CM::ControlSet{viewer, {true, true, false}});
  state = take_kind<SM::ControlState>(2).at(0).state;
  EXPECT_EQ(state.grant, 2u);
  EXPECT_EQ(state.controller, viewer);
  // Still one player although play is now false: the viewer stays listed while it holds the other
  // rights.
  EXPECT_EQ(state.players.size(), 1u);

  take(1);
  // The session in a revoke is the other side: the viewer names the publisher to give up its own
  // rights.
  say(2, CM::ControlRevoke{publisher, {}});  // the viewer gives it back
  state = take_kind<SM::ControlState>(1).at(0).state;
  EXPECT_TRUE(state.players.empty());
  EXPECT_FALSE(state.controller);

  say(1, CM::ControlGrant{viewer, {}});
  // Drops the state sent for the grant, so the one read next can only come from the viewer's
  // leaving.
  take(1);
  // Stands for a connection that ended without a message; the rights must go with the member.
  rooms->gone(2);
  state = take_kind<SM::ControlState>(1).at(0).state;
  EXPECT_TRUE(state.players.empty());
}

TEST_F(RoomsFixture, LiveChangesCheckTheRevision) {
  make();
  publisher = join(1);
  // Must come before Publish here: the test reads the first PublicationState, with revision 0,
  // from what Publish sends.
  say(1, CM::EnableLiveUpdates{});
  say(1, CM::Publish{});
  auto first = take_kind<SM::PublicationState>(1).at(0).state;
  EXPECT_EQ(first.revision, 0u);
  const protocol::PublicationConfig config{{{"720", 1280, 720, 2500}}, 30, true};
  // The fields after the id are a request number and the revision the change is based on. The
  // stream is at 0, so request 11, based on 1, is refused and told 0. Request 12, based on 0, is
  // applied and makes it revision 1. Two editors can't overwrite each other unseen this way.
  say(1, CM::UpdatePublication{first.publication_id, 11, 1, config});
  EXPECT_EQ(take_kind<SM::PublicationUpdateRejected>(1).at(0).revision, 0u);
  say(1, CM::UpdatePublication{first.publication_id, 12, 0, config});
  auto next = take_kind<SM::PublicationState>(1).at(0).state;
  EXPECT_EQ(next.revision, 1u);
  EXPECT_EQ(next.request_id, 12u);
  EXPECT_EQ(next.config, config);
}

TEST_F(RoomsFixture, SameDeviceReplacesAndClosedRoomKicks) {
  make();
  const SessionId first = join(1, protocol::JoinRoute::Auto, "pc");
  join(2);
  // The same device name as client 1, whose session ends in favour of this one; client 2 has no
  // device and is untouched.
  const SessionId second = join(3, protocol::JoinRoute::Auto, "pc");
  EXPECT_NE(first, second);
  auto kicked = take_kind<SM::Kicked>(1);
  ASSERT_EQ(kicked.size(), 1u);
  EXPECT_TRUE(kicked[0].replaced);
  // Only the replaced connection is closed, and the others learn of it through MemberLeft with the
  // old session.
  EXPECT_EQ(links.closed, std::vector<ClientId>{1});
  EXPECT_EQ(take_kind<SM::MemberLeft>(2).at(0).session, first);
  EXPECT_FALSE(rooms->session_of(1));

  rooms->close_room("sala");
  // `replaced` is false here, which is how a client tells a closed room from its own device
  // joining again elsewhere.
  EXPECT_EQ(take_kind<SM::Kicked>(2).at(0), (SM::Kicked{"sala fechada", false}));
  EXPECT_FALSE(rooms->session_of(3));
  join(4);  // the room starts afresh
  // The list includes the one who joins, so 1 means that nobody from the closed room is left in
  // it.
  EXPECT_EQ(take_kind<SM::Joined>(4).at(0).members.size(), 1u);
}

}  // namespace
}  // namespace tavimo::room_server
