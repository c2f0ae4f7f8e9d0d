// Reconnecting to the room server on the manual clock: an upgrade answered 503 is tried again, one
// answered 404 ends the visit.
#include <gtest/gtest.h>

#include "room_visit.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using room_server::RefuseMode;
using room_server::RoomServer;
using testing::RoomVisit;

struct Dropped {
  std::unique_ptr<RoomServer> server;
  core::ManualClock clock;
  std::optional<RoomVisit> ana;

  // Ana joins; then the server refuses new connections with `mode` and drops hers.
  void start(RefuseMode mode) {
    auto s = RoomServer::start({});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    ana.emplace(&clock);
    ASSERT_TRUE(ana->join(server->url(), "Ana"));
    auto client = server->client_of(*ana->status().own_session);
    ASSERT_TRUE(client);
    server->refuse(mode);
    ASSERT_TRUE(server->drop(*client));
    ASSERT_TRUE(ana->wait_for([](const SessionStatus& s) {
      return s.phase == SessionPhase::Reconnecting && s.reconnect && s.reconnect->next_try;
    }));
  }
  // Moves the clock in steps until `done` holds; false after `max` of virtual time.
  bool advance_until(const std::function<bool(const SessionStatus&)>& done, core::Duration max) {
    for (core::Duration moved{}; moved <= max; moved += 250ms) {
      if (ana->wait_for(done, 20ms)) return true;
      clock.advance(250ms);
    }
    return ana->wait_for(done, 20ms);
  }
};

TEST(ReconnectRoomServer, AnUpgradeAnswered503IsTriedAgain) {
  Dropped d;
  d.start(RefuseMode::Http503);
  ASSERT_TRUE(d.advance_until([](const SessionStatus& s) { return s.reconnect && s.reconnect->attempt >= 2; }, 5s));
  EXPECT_EQ(d.ana->status().phase, SessionPhase::Reconnecting);
  d.server->refuse(RefuseMode::None);
  ASSERT_TRUE(d.advance_until(
      [](const SessionStatus& s) {
        return s.phase == SessionPhase::InRoom && !s.log.empty() && s.log.back().starts_with("de volta à sala como Ana");
      },
      30s));
}

TEST(ReconnectRoomServer, AnUpgradeAnswered404EndsTheVisit) {
  Dropped d;
  d.start(RefuseMode::Http404);
  ASSERT_TRUE(d.advance_until([](const SessionStatus& s) { return s.phase == SessionPhase::Idle; }, 5s));
  auto s = d.ana->status();
  EXPECT_FALSE(s.reconnect);
  EXPECT_TRUE(s.log.back().starts_with("erro: websocket: ")) << s.log.back();
}

}  // namespace
}  // namespace tavimo::session
