// The room server with the forwarder as its media server, in-process and as the program with `--media on`: a
// publisher and a viewer Peer negotiate over the server's websocket (`offer`, `answer`), the viewer asks for
// the middle layer and counts its keyframes, `stream_layer` names it among the layers the publisher
// announced, and (in-process) a scripted `media_closed` ends the watch.
#include "testing/room_server/room_server.hpp"

#include <set>

#include "app/decode/common/keyframe.hpp"
#include "testing/room_server/sfu_plane.hpp"
#include "tests/testing/forwarder_media/media_fixture.hpp"
#include "tests/testing/room_server/room_program.hpp"
#include "tests/testing/room_server/ws_client.hpp"

namespace tavimo::room_server {
namespace {

using namespace test;
using protocol::ClientMessage;
using protocol::ServerMessage;
using CM = ClientMessage;
using SM = ServerMessage;
using WsClient = testing::WsClient;

constexpr std::uint64_t kAttempt = 1;

// Used twice: sent with Publish, and expected back unchanged as `available` in stream_layer. Index
// 1 is the layer of height 180 that the viewer asks for.
std::vector<protocol::Layer> announced() {
  std::vector<protocol::Layer> out;
  for (std::size_t l = 0; l < 3; ++l) {
    out.push_back({kRids[l], std::uint32_t(kLayerSizes[l].first), std::uint32_t(kLayerSizes[l].second),
                   std::uint32_t(kLayerKbps[l])});
  }
  return out;
}

// The device doubles as the name. Publisher and viewer need different ones, since a second join
// from the same device replaces the first.
CM join(std::string device) {
  return CM{CM::Join{*protocol::validate_room_id("sala"), protocol::JoinRoute::Auto, {}, device, device, {}, {}, {}}};
}

// The parameter: the server runs as the program rather than in this process.
class RoomServerMedia : public ::testing::TestWithParam<bool> {
protected:
  // Runs the whole negotiation for both peers, so the test body starts with both answers accepted.
  // A failed ASSERT here skips the body but not TearDown, which is why TearDown checks its
  // pointers.
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(have_h264_elements(),
                             "gst-launch-1.0 with x264enc, rtph264pay, rtpstreampay (gstreamer1.0-plugins-ugly, -good)");
    ASSERT_FALSE(h264_layers()[0].empty()) << "GStreamer made no H.264";
    std::uint16_t port = 0;
    if (GetParam()) {
      program.emplace(TAVIMO_ROOM_SERVER_BINARY, std::vector<std::string>{"--media", "on"});
      port = program->port();
      ASSERT_NE(port, 0) << program->first_line();
    } else {
      ServerOptions options;
      options.media = true;
      // Set only for the in-process server; the program gets just `--media on`. The Sfu routes
      // asserted below must come out of both.
      options.rooms.routing = RoutePolicy::Sfu;
      auto s = RoomServer::start(options);
      ASSERT_TRUE(s) << s.error();
      server = std::move(*s);
      port = server->port();
    }

    ASSERT_EQ(pub_ws.connect(port), "");
    ASSERT_EQ(view_ws.connect(port), "");
    pub_ws.send(join("pc-a"));
    auto joined = pub_ws.next("joined");
    ASSERT_TRUE(joined);
    const auto& j = std::get<SM::Joined>(joined->kind);
    ASSERT_TRUE(j.capabilities && j.capabilities->sfu);
    // A stream is named by its publisher's session, so this id serves for Watch, both offers and
    // the checks of the test.
    stream = j.session_id;
    view_ws.send(join("pc-b"));
    auto vj = view_ws.next("joined");
    ASSERT_TRUE(vj);
    viewer_id = std::get<SM::Joined>(vj->kind).session_id;
    view_ws.send(CM{CM::EnableReceptionUpdates{}});  // as the program does: reception updates are opt-in

    pub_ws.send(CM{CM::Publish{announced(), {}, {}}});
    auto route = pub_ws.next("route");
    ASSERT_TRUE(route);
    ASSERT_EQ(std::get<SM::Route>(route->kind).mode, protocol::RouteMode::Sfu);
    // The 180 is the greatest height the viewer wants, given with the watch, before any media is
    // negotiated.
    view_ws.send(CM{CM::Watch{kAttempt, stream, 180}});
    auto watch_route = view_ws.next("route");
    ASSERT_TRUE(watch_route);
    ASSERT_EQ(std::get<SM::Route>(watch_route->kind).mode, protocol::RouteMode::Sfu);

    publisher = Client::make(io);
    viewer = Client::make(io);
    const std::array<std::uint64_t, 3> layers = {360, 180, 90};
    auto offer = publisher->peer.create_offer(rtc::Direction::SendOnly, true, layers);
    ASSERT_TRUE(offer);
    pub_ws.send(CM{CM::Offer{{}, stream, *offer}});
    auto answer = pub_ws.next("answer");
    ASSERT_TRUE(answer);
    // The publisher's offer has no attempt, so its answer must have none either; the viewer's
    // answer below carries kAttempt.
    EXPECT_EQ(std::get<SM::Answer>(answer->kind).watch_attempt, std::nullopt);
    ASSERT_TRUE(publisher->peer.accept_answer(std::get<SM::Answer>(answer->kind).sdp));

    auto watch = viewer->peer.create_offer(rtc::Direction::RecvOnly, true, {});
    ASSERT_TRUE(watch);
    view_ws.send(CM{CM::Offer{kAttempt, stream, *watch}});
    auto watch_answer = view_ws.next("answer");
    ASSERT_TRUE(watch_answer);
    EXPECT_EQ(std::get<SM::Answer>(watch_answer->kind).watch_attempt, kAttempt);
    ASSERT_TRUE(viewer->peer.accept_answer(std::get<SM::Answer>(watch_answer->kind).sdp));

    ASSERT_TRUE(emplace_publisher(source, *publisher));
  }

  void TearDown() override {
    // The peers stop before the server goes away. `io` was stopped or ran out of time in the test,
    // so it needs restart() before it runs again, and the short run lets the source see `stop_`
    // and pending handlers finish while their objects still exist.
    if (publisher) publisher->stop();
    if (viewer) viewer->stop();
    stop_ = true;
    io.restart();
    io.run_for(100ms);
    server.reset();
    program.reset();
  }

  // Keyframes (by timestamp) of that layer the viewer got.
  std::size_t keyframes_of(std::size_t layer) const {
    // A keyframe is usually split over several packets with the same timestamp; the set counts it
    // once.
    std::set<std::uint32_t> frames;
    for (const auto& p : viewer->media(viewer->peer.state().video_mid)) {
      // The layer is found by looking up the payload's bytes in what the source sent, so this
      // relies on the forwarder passing payloads on unchanged. Unknown payloads are skipped.
      auto it = source->layer_of_payload.find(p.payload);
      if (it != source->layer_of_payload.end() && it->second == layer &&
          decode::payload_starts_keyframe(decode::VideoCodec::H264, p.payload))
        frames.insert(p.timestamp);
    }
    return frames.size();
  }

  std::unique_ptr<RoomServer> server;
  std::optional<testing::RoomProgram> program;
  WsClient pub_ws, view_ws;
  SessionId stream{}, viewer_id{};
  // Declared before the peers and the source, so it is destroyed after them. The websocket clients
  // run on contexts of their own, so waiting on them doesn't drive the peers.
  asio::io_context io;
  std::unique_ptr<Client> publisher, viewer;
  std::optional<Publisher> source;
  bool stop_ = false;
};

TEST_P(RoomServerMedia, TheViewerGetsKeyframesOfTheLayerItAskedForAndHearsWhichItIs) {
  bool got = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Media starts only when both peers are up. If they don't come up, `got` stays false and
        // the ASSERT below reports it.
        if (!co_await wait_for(io, [&] { return publisher->up() && viewer->up(); })) co_return;
        asio::co_spawn(io, source->run(io, stop_), asio::detached);
        got = co_await wait_for(io, [&] { return keyframes_of(1) >= 2; }, 20s);
      },
      [&](std::exception_ptr e) {
        // Set before a possible rethrow, so the detached source ends either way. io.stop() ends
        // the 40 s run as soon as the outcome is known.
        stop_ = true;
        if (e) std::rethrow_exception(e);
        io.stop();
      });
  io.run_for(40s);
  ASSERT_TRUE(got) << "no keyframes of the 180 layer";
  // Index 0 is the 360 layer: one keyframe of it would mean the limit given with Watch was not
  // kept.
  EXPECT_EQ(keyframes_of(0), 0u) << "the viewer asked for 180 at most";

  // These messages came in while `io` ran and are read only now. next() drops what comes before
  // the wanted kind, so the order of the two reads must follow the order in which the server sends
  // them.
  auto reception = view_ws.next("reception_state");
  ASSERT_TRUE(reception);
  EXPECT_EQ(std::get<SM::ReceptionState>(reception->kind).state, protocol::CodecSupport::Compatible);
  EXPECT_EQ(std::get<SM::ReceptionState>(reception->kind).watch_attempt, kAttempt);
  auto layer = view_ws.next("stream_layer");
  ASSERT_TRUE(layer);
  const auto& l = std::get<SM::StreamLayer>(layer->kind);
  EXPECT_EQ(l.stream, stream);
  EXPECT_EQ(l.current, "180");
  EXPECT_EQ(l.available, announced());
  // The rest reaches into the forwarder, which only the in-process server allows.
  if (!server) return;

  // A scripted end of the viewer's media reaches it with its watch attempt.
  EXPECT_TRUE(server->with_forwarder(
      [&](SfuPlane& plane) { EXPECT_TRUE(plane.close_media(viewer_id, stream, "sfu_node_lost")); }));
  auto closed = view_ws.next("media_closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(std::get<SM::MediaClosed>(closed->kind), (SM::MediaClosed{kAttempt, stream, "sfu_node_lost"}));
  // The viewer's leg must be gone from the plane too, not just reported as closed.
  std::size_t legs = 0;
  EXPECT_TRUE(server->with_forwarder([&](SfuPlane& plane) { legs = plane.leg_count(); }));
  EXPECT_EQ(legs, 1u);  // the publisher's
}

INSTANTIATE_TEST_SUITE_P(InProcessAndProgram, RoomServerMedia, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Program" : "InProcess"; });

}  // namespace
}  // namespace tavimo::room_server
