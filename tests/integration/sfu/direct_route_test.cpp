// A publisher and a viewer session (fake sides that drive their peers) through the test room server with
// direct routing: offer, answer, ICE and media straight between them; with the drop switch the viewer's
// 10 s rule hands both ends to the forwarder.
#include "direct_pair.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::Pair;

TEST(ForwarderDirectRoute, TwoSessionsExchangeMediaDirectly) {
  Pair pair({}, true, {}, room_server::RoutePolicy::P2pThenSfu, true, true);
  auto own = pair.join_and_watch();
  ASSERT_TRUE(pair.publisher.wait_for([](const SessionStatus& s) {
    return std::any_of(s.log.begin(), s.log.end(), [](const std::string& l) { return l.ends_with(": oferta enviada"); });
  }));
  EXPECT_TRUE(pair.feed_until(30));
  EXPECT_TRUE(pair.publisher.wait_for([](const SessionStatus& s) {
    return std::any_of(s.log.begin(), s.log.end(),
                       [](const std::string& l) { return l.starts_with("conexão direta ativa com "); });
  }));
  auto connected = pair.recorded(own, "route_connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_NE(connected[0].find("\"direct\""), std::string::npos) << connected[0];
  EXPECT_EQ(pair.forwarder_legs(), 0u);  // nothing went through the forwarder
  EXPECT_TRUE(pair.recorded(own, "p2p_failed").empty());
}

TEST(ForwarderDirectRoute, DroppedDirectDatagramsFallBackToTheForwarderAfterTenSeconds) {
  DirectSwitches drop;
  drop.drop = true;
  Pair pair(drop, false);
  auto own = pair.join_and_watch();
  ASSERT_TRUE(pair.publisher.wait_for([](const SessionStatus& s) {
    return std::any_of(s.log.begin(), s.log.end(), [](const std::string& l) { return l.ends_with(": oferta enviada"); });
  }));
  ASSERT_TRUE(pair.viewer.wait_for([&](const SessionStatus&) { return !pair.recorded(own, "p2p_offer").empty(); }));
  std::this_thread::sleep_for(200ms);  // the answer on its way
  // The publisher's silent connection goes without a line; then the viewer's rule gives the route up.
  pair.publisher.advance(10s);
  pair.viewer.advance(10s);
  ASSERT_TRUE(pair.viewer.wait_for([](const SessionStatus& s) {
    return std::any_of(s.log.begin(), s.log.end(),
                       [](const std::string& l) { return l.starts_with("conexão direta sem mídia em 10 s (época "); });
  }));
  EXPECT_TRUE(pair.feed_until(30));
  EXPECT_GT(pair.forwarder_legs(), 0u);
  EXPECT_FALSE(pair.publisher.has_line_starting("conexão direta (época"));
  EXPECT_FALSE(pair.publisher.has_line_starting("conexão direta perdida"));
}

}  // namespace
}  // namespace tavimo::session
