// A publisher and a viewer session (fake sides that drive their peers) through the test room server's
// forwarder on loopback: routes, offers, answers, ICE and media.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "forwarder_sessions.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::ForwardedPublisher;
using testing::ForwardedViewer;
using testing::nal;

TEST(ForwarderSfuRoute, PublishAndWatchThroughTheForwarder) {
  room_server::ServerOptions options;
  options.rooms.routing = room_server::RoutePolicy::Sfu;
  options.media = true;
  auto server = room_server::RoomServer::start(options);
  ASSERT_TRUE(server) << server.error();

  ForwardedPublisher publisher_side;
  auto& publisher = *publisher_side.session;
  // The viewer counts the RTP its leg's peer receives.
  std::atomic<std::uint64_t> received{0};
  ForwardedViewer viewer_side([&](const rtc::MediaRtpPacket&) { ++received; });
  auto& viewer = *viewer_side.session;

  const auto url = (*server)->url();
  ASSERT_TRUE(publisher.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  ASSERT_TRUE(publisher.handle.commands.try_send(command::StartTransmission{}));
  // Route, offer, answer, ICE and DTLS with the forwarder.
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.media_connected; }, 20s));
  auto own = publisher.handle.status.get().own_session;
  ASSERT_TRUE(own);

  ASSERT_TRUE(viewer.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(viewer.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  ASSERT_TRUE(viewer.handle.commands.try_send(command::Watch{own->value, false}));

  // H.264 frames (SPS, PPS, IDR) until the viewer's leg receives them.
  std::uint32_t rtp_time = 0;
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (received.load() < 30 && std::chrono::steady_clock::now() < limit) {
    std::vector<OutgoingPacket> frame;
    for (auto [header, marker] : {std::pair{std::uint8_t{0x67}, false}, {0x68, false}, {0x65, true}}) {
      OutgoingPacket p;
      p.payload = nal(header, header == 0x65 ? 900 : 12);
      p.rtp_time = rtp_time;
      p.marker = marker;
      frame.push_back(std::move(p));
    }
    rtp_time += 3000;
    (void)publisher_side.push(std::move(frame));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(received.load(), 30u);

  // Exactly one route_connected, without a path, for the publisher's media-server route.
  auto records = (*server)->recorded();
  auto client = (*server)->client_of(*own);
  ASSERT_TRUE(client);
  int connected = 0;
  for (const auto& r : records) {
    if (!r.incoming || r.client != *client || r.kind != "route_connected") continue;
    ++connected;
    EXPECT_EQ(r.text.find("path"), std::string::npos) << r.text;
  }
  EXPECT_EQ(connected, 1);
  auto log = publisher.handle.status.get().log;
  EXPECT_NE(std::find(log.begin(), log.end(), "sem stun na rota: só o candidato local"), log.end());
  EXPECT_GT(publisher.handle.status.get().packets, 0u);
}

}  // namespace
}  // namespace tavimo::session
