// A transmission whose start takes its time (the pipeline starts on the blocking pool) leaves the room
// loop serving the keepalive and the server meanwhile; commands wait for the start and keep their order.
#include <gtest/gtest.h>

#include <atomic>

#include "room_visit.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using room_server::RoomServer;
using testing::RoomVisit;

TEST(RoomLoopRoomServer, KeepaliveGoesOnWhileATransmissionStarts) {
  auto started = RoomServer::start({});
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  core::ManualClock clock;
  std::atomic<bool> release{false};
  RoomVisit ana(&clock);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } released{release};  // before the visit goes
  ana.blocking_start = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  ASSERT_TRUE(ana.join(server.url(), "Ana"));
  auto client = server.client_of(*ana.status().own_session);
  ASSERT_TRUE(client);
  // Once the room's update shows, the loop runs (its keepalive counts from its start).
  protocol::ServerMessage::RoomUpdated update;
  update.capabilities.sfu = !ana.status().sfu_available;
  update.capabilities.whip = true;
  ASSERT_TRUE(server.send(*client, protocol::ServerMessage{update}));
  ASSERT_TRUE(ana.wait_for([&](const SessionStatus& s) { return s.sfu_available == update.capabilities.sfu; }));

  ana.command(command::StartTransmission{TransmitRequest{}});
  ASSERT_TRUE(ana.wait_journal("start_transmission"));
  ana.command(command::Join{server.url(), "sala", "", std::nullopt, std::nullopt});
  ana.command(command::StartTransmission{TransmitRequest{}});

  // The keepalive falls due while the start waits on the blocking pool.
  clock.advance(30s);
  EXPECT_TRUE(server.expect(*client, "ping", 5s));
  // The server's messages are still handled.
  update.capabilities.sfu = !update.capabilities.sfu;
  ASSERT_TRUE(server.send(*client, protocol::ServerMessage{update}));
  EXPECT_TRUE(ana.wait_for([&](const SessionStatus& s) { return s.sfu_available == update.capabilities.sfu; }));
  // The commands sent meanwhile wait for the start.
  EXPECT_FALSE(ana.journal->has("start_transmission done"));
  EXPECT_FALSE(ana.wait_line("já está na sala", 100ms));

  release = true;
  ASSERT_TRUE(ana.wait_journal("start_transmission done"));
  EXPECT_TRUE(ana.wait_line("já está na sala"));
  // The second start finds the first one running.
  EXPECT_TRUE(ana.wait_line("já está transmitindo"));
  auto journal = ana.journal->snapshot();
  EXPECT_EQ(std::ranges::count(journal, "start_transmission"), 1);
  EXPECT_EQ(ana.status().phase, SessionPhase::InRoom);
}

}  // namespace
}  // namespace tavimo::session
