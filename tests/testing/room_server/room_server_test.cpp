// The room server against a raw websocket client on loopback: joining, members, replacement, routes and
// their epochs, the relay of direct negotiation, bad input and the refusal modes of the scripting seam.
#include "testing/room_server/room_server.hpp"

#include <gtest/gtest.h>

#include "tests/testing/room_server/room_program.hpp"
#include "tests/testing/room_server/ws_client.hpp"

namespace tavimo::room_server {
namespace {

using namespace std::chrono_literals;
using protocol::ClientMessage;
using protocol::ServerMessage;
using CM = ClientMessage;
using SM = ServerMessage;
using testing::WsClient;

// Takes the value without a check, so it is only for ids known to be valid.
protocol::RoomId room(std::string text) { return *protocol::validate_room_id(std::move(text)); }

// The accented name also shows that text beyond ASCII comes back whole in `joined`.
CM join(std::string room_id, std::optional<std::string> device = {}, std::optional<std::string> token = {}) {
  return CM{CM::Join{room(std::move(room_id)), protocol::JoinRoute::Auto, std::move(token), "Zé", std::move(device),
                     {}, "windows", "0.8.5"}};
}

class RoomServerFixture : public ::testing::Test {
protected:
  void start(ServerOptions options = {}) {
    auto s = RoomServer::start(std::move(options));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }

  // A client joined to `room_id`; its `joined`.
  SM::Joined joined(WsClient& client, std::string room_id = "sala", std::optional<std::string> device = {}) {
    EXPECT_EQ(client.connect(server->port()), "");
    client.send(join(std::move(room_id), std::move(device)));
    auto m = client.next("joined");
    EXPECT_TRUE(m);
    return m ? std::get<SM::Joined>(m->kind) : SM::Joined{.room_id = room("x")};
  }

  std::unique_ptr<RoomServer> server;
};

TEST_F(RoomServerFixture, JoinedCarriesTheRoomsFlags) {
  ServerOptions options;
  options.rooms.direct_only = true;
  options.rooms.opt_ins.remote_control = false;
  // Options under a room's id apply to that room alone: "sala" still sends its capabilities below.
  options.room_options["sem-capacidades"].send_capabilities = false;
  start(options);

  WsClient a;
  SM::Joined j = joined(a);
  EXPECT_EQ(j.room_id.str(), "sala");
  EXPECT_NE(j.session_id.value, 0u);
  EXPECT_TRUE(j.direct_only);
  EXPECT_FALSE(j.remote_control);
  EXPECT_TRUE(j.reception_updates && j.live_reconfigure && j.direct_mesh && j.direct_layers && j.media_report);
  ASSERT_TRUE(j.capabilities);
  EXPECT_FALSE(j.capabilities->sfu);  // no media server
  EXPECT_EQ(j.name, "Zé");
  // The list includes the member who has just joined.
  ASSERT_EQ(j.members.size(), 1u);

  WsClient b;
  EXPECT_FALSE(joined(b, "sem-capacidades").capabilities);
}

TEST_F(RoomServerFixture, MembersSeeEachOtherAndTheSameDeviceReplacesItsFirstConnection) {
  start();
  WsClient a, b;
  SM::Joined ja = joined(a, "sala", "pc-a");
  SM::Joined jb = joined(b, "sala", "pc-b");
  // The first client and the joiner itself.
  EXPECT_EQ(jb.members.size(), 2u);
  auto seen = a.next("member_joined");
  ASSERT_TRUE(seen);
  EXPECT_EQ(std::get<SM::MemberJoined>(seen->kind).session, jb.session_id);

  // The same device id in the same room takes over: the newcomer gets a new session, the old
  // connection is told it was replaced, and the others see the old session leave.
  WsClient a2;
  SM::Joined ja2 = joined(a2, "sala", "pc-a");
  EXPECT_NE(ja2.session_id, ja.session_id);
  auto kicked = a.next("kicked");
  ASSERT_TRUE(kicked);
  EXPECT_TRUE(std::get<SM::Kicked>(kicked->kind).replaced);
  auto left = b.next("member_left");
  ASSERT_TRUE(left);
  EXPECT_EQ(std::get<SM::MemberLeft>(left->kind).session, ja.session_id);
}

TEST_F(RoomServerFixture, EpochsRiseAndDirectNegotiationIsRelayedWithinItsEpochOnly) {
  start();
  WsClient publisher, viewer;
  SM::Joined jp = joined(publisher);
  SM::Joined jv = joined(viewer);
  const protocol::SessionId stream = jp.session_id;
  // The stream carries its publisher's session id, which is why `stream` could be set before
  // publishing.
  publisher.send(CM{CM::Publish{}});
  ASSERT_TRUE(viewer.next("stream_started"));

  viewer.send(CM{CM::Watch{1, stream, {}}});
  auto to_viewer = viewer.next("route");
  auto to_publisher = publisher.next("route");
  // The publisher may first be told that the route is pending. The loop passes over those messages
  // and also ends when none comes, which the assertion below then reports.
  while (to_publisher && std::get<SM::Route>(to_publisher->kind).mode == protocol::RouteMode::Pending) {
    to_publisher = publisher.next("route");
  }
  ASSERT_TRUE(to_viewer && to_publisher);
  const auto& rv = std::get<SM::Route>(to_viewer->kind);
  const auto& rp = std::get<SM::Route>(to_publisher->kind);
  EXPECT_EQ(rv.mode, protocol::RouteMode::P2p);
  EXPECT_EQ(rv.watch_attempt, 1u);
  // Each side is given the other as its peer, under one common epoch.
  EXPECT_EQ(rv.peer, stream);
  EXPECT_EQ(rp.peer, jv.session_id);
  EXPECT_EQ(rp.epoch, rv.epoch);

  // Another epoch is not relayed.
  publisher.send(CM{CM::P2pOffer{stream, rv.epoch + 7, "stale"}});
  publisher.send(CM{CM::P2pOffer{stream, rv.epoch, "v=0 offer"}});
  auto offer = viewer.next("p2p_offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<SM::P2pOffer>(offer->kind).sdp, "v=0 offer");  // the stale one never came first
  viewer.send(CM{CM::P2pAnswer{stream, rv.epoch, "v=0 answer"}});
  auto answer = publisher.next("p2p_answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<SM::P2pAnswer>(answer->kind).epoch, rv.epoch);

  // Without a media server a failed direct route ends the viewer's media; a new watch gets a higher epoch.
  viewer.send(CM{CM::P2pFailed{stream, rv.epoch}});
  auto closed = viewer.next("media_closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(std::get<SM::MediaClosed>(closed->kind).reason, "p2p_failed");
  // The viewer leaves and watches again as attempt 2. The higher epoch sets the new route apart
  // from late messages of the failed one.
  viewer.send(CM{CM::Unwatch{stream}});
  viewer.send(CM{CM::Watch{2, stream, {}}});
  auto again = viewer.next("route");
  ASSERT_TRUE(again);
  EXPECT_GT(std::get<SM::Route>(again->kind).epoch, rv.epoch);
}

TEST_F(RoomServerFixture, OfferGoesToTheMediaPlaneStandIn) {
  start();
  WsClient a;
  SM::Joined j = joined(a);
  a.send(CM{CM::Publish{}});
  // No media server is set up here, so the offer is answered with an error and the connection
  // stays open.
  a.send(CM{CM::Offer{{}, j.session_id, "v=0"}});
  auto e = a.next("error");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<SM::Error>(e->kind).code, protocol::ErrorCode::SfuUnavailable);
}

TEST_F(RoomServerFixture, BadInputGetsInvalidMessageAndTheConnectionStays) {
  start();
  WsClient a;
  joined(a);
  // In turn: broken JSON, an unknown type, a stream id given as text, and JSON that is no object.
  // Each must bring its own error.
  for (std::string text : {"{not json", R"({"type":"fly"})", R"({"type":"watch","stream":"1"})", "[]"}) {
    a.send_raw(text);
    auto e = a.next("error");
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(std::get<SM::Error>(e->kind).code, protocol::ErrorCode::InvalidMessage) << text;
  }
  // A valid request answered after all four shows that the connection was kept.
  a.send(CM{CM::ShareToken{}});
  EXPECT_TRUE(a.next("share_token"));
}

TEST_F(RoomServerFixture, ScriptingSeamExpectsSendsInterceptsAndRecords) {
  start();
  WsClient a;
  SM::Joined j = joined(a);
  auto clients = server->wait_clients(1, 2s);
  ASSERT_EQ(clients.size(), 1u);
  const ClientId id = clients[0];
  EXPECT_EQ(server->session_of(id), j.session_id);
  // The join was handled before this call, since `joined` has already come back; expect() also
  // finds messages that arrived earlier.
  ASSERT_TRUE(server->expect(id, "join", 1s));

  // Swallow keeps the server from answering, while the message still counts as received and is
  // recorded.
  server->intercept("whip_token", [](ClientId, const ClientMessage&) { return Verdict::Swallow; });
  a.send(CM{CM::WhipToken{}});
  EXPECT_TRUE(server->expect(id, "whip_token", 2s));
  EXPECT_TRUE(server->send(id, SM{SM::Kicked{"x", false}}));
  // read() takes the very next message, whatever its type, so an answer to the swallowed request
  // would show up here.
  auto first = a.read();  // nothing answered the swallowed request before it
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("type":"kicked")"), std::string::npos) << *first;
  // Raw text goes out unchanged, so a test can send a type the protocol does not know.
  EXPECT_TRUE(server->send_raw(id, R"({"type":"nova_coisa"})"));
  EXPECT_EQ(a.read(), R"({"type":"nova_coisa"})");

  bool saw_in = false, saw_out = false;
  for (const Recorded& r : server->recorded()) {
    saw_in = saw_in || (r.incoming && r.kind == "whip_token");
    saw_out = saw_out || (!r.incoming && r.kind == "joined");
  }
  EXPECT_TRUE(saw_in && saw_out);

  // Stalled, the request waits: what the test sends meanwhile comes first.
  server->stall(true);
  // The request is held and not lost: the marker sent after it overtakes it, and its answer comes
  // once the stall is lifted.
  a.send(CM{CM::ShareToken{}});
  EXPECT_TRUE(server->send_raw(id, R"({"type":"marca"})"));
  EXPECT_EQ(a.read(), R"({"type":"marca"})");
  server->stall(false);
  EXPECT_TRUE(a.next("share_token"));

  EXPECT_TRUE(server->drop(id));
  // After the drop nothing more can be read and the client sees the connection closed.
  EXPECT_FALSE(a.read());
  EXPECT_TRUE(a.closed());
}

TEST_F(RoomServerFixture, RefusalsAsTheClientSeesThem) {
  start();
  // The first four modes fail before the websocket is open, so connect() returns an error text.
  // With NoJoined the connection opens and only the join goes unanswered.
  struct Row {
    RefuseMode mode;
    bool handshake_fails;
  } rows[] = {{RefuseMode::Reset, true}, {RefuseMode::Http503, true}, {RefuseMode::Http404, true},
              {RefuseMode::NoHandshake, true}, {RefuseMode::NoJoined, false}};
  for (const Row& r : rows) {
    server->refuse(r.mode);
    WsClient c;
    // The 1 s limit matters for a server that stays silent, where the wait would otherwise be
    // longer.
    std::string outcome = c.connect(server->port(), 1s);
    EXPECT_EQ(!outcome.empty(), r.handshake_fails) << static_cast<int>(r.mode) << ": " << outcome;
    if (!r.handshake_fails) {
      c.send(join("sala"));
      EXPECT_FALSE(c.next("joined", 500ms));
    }
  }
  // The mode is a setting of the running server, so the same one must accept a client again once
  // it is cleared.
  server->refuse(RefuseMode::None);
  WsClient ok;
  joined(ok);
}

TEST_F(RoomServerFixture, ClosedRoomKicksWithItsText) {
  start();
  WsClient a;
  joined(a);
  // The test gives no reason; the text in the kick is the server's own.
  server->close_room("sala");
  auto k = a.next("kicked");
  ASSERT_TRUE(k);
  EXPECT_EQ(std::get<SM::Kicked>(k->kind).reason, "sala fechada");
}

// The program: port 0 prints the chosen address first; `--media` decides whether rooms offer the media server.
TEST(RoomServerProgram, PrintsItsAddressAndAnswersAJoin) {
  for (const char* media : {"on", "off"}) {
    // Each pass starts a process of its own, which ends with the loop body, so the two settings
    // cannot affect each other.
    testing::RoomProgram program(TAVIMO_ROOM_SERVER_BINARY, {"--media", media});
    ASSERT_NE(program.port(), 0) << media << ": " << program.first_line();
    WsClient c;
    ASSERT_EQ(c.connect(program.port()), "") << media;
    c.send(join("sala"));
    auto m = c.next("joined");
    ASSERT_TRUE(m) << media;
    const auto& j = std::get<SM::Joined>(m->kind);
    EXPECT_EQ(j.room_id, room("sala"));
    // Capabilities are sent with either setting; only the sfu flag differs.
    ASSERT_TRUE(j.capabilities) << media;
    // The string_view makes this a comparison of text; two char pointers would compare addresses.
    EXPECT_EQ(j.capabilities->sfu, std::string_view(media) == "on");
  }
}

}  // namespace
}  // namespace tavimo::room_server
