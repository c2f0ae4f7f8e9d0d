// Two sessions with coturn in the room's ICE servers: relay-only direct media reports its path as relay;
// with direct connections switched off after the join neither side prepares a peer, so coturn sees no
// allocation, and both ends send `p2p_failed`.
#include "direct_pair.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "app/session/connect.hpp"
#include "tests/support/component.hpp"
#include "tests/support/coturn.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::Pair;

// Both URLs sit in one entry, so the STUN and the TURN-over-UDP address of the same coturn share
// one user name and password.
std::vector<protocol::IceServer> ice_servers(const ::tavimo::testing::Coturn& turn) {
  return {{{"stun:" + turn.address_text(), "turn:" + turn.address_text() + "?transport=udp"}, "u", "p"}};
}

// One binding request on a plain socket: whether coturn answers yet.
bool answers(std::uint16_t port) {
  // A datagram socket is enough, since the probe sends one packet and waits for one reply. Failing
  // to open it counts as "not ready yet", so the caller can ask again.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // The wait is 300,000 microseconds, or 0.3 s. Without a receive timeout, a datagram sent before
  // coturn listens would leave recv blocked for good.
  timeval wait{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A STUN binding request: type 0x0001, length 0, the magic cookie and a transaction id.
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::uint8_t reply[512];
  // On a timeout or a refused port recv returns -1. The length test below then fails first, and
  // the unfilled reply buffer is not read.
  const auto n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  // A STUN header is 20 bytes long, and type 0x0101 is the success response to the binding request
  // 0x0001. An error response or a shorter packet therefore does not count as ready.
  return n >= 20 && reply[0] == 0x01 && reply[1] == 0x01;
}

class DirectTurn : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(::tavimo::testing::have_program("turnserver"), "turnserver (coturn)");
    turn = std::make_unique<::tavimo::testing::Coturn>();
    // Readiness means an answered packet, not merely a started process, so no session gathers
    // candidates against a server that is still starting.
    ASSERT_TRUE(turn->wait_ready([&] { return answers(turn->port()); })) << "coturn did not answer";
  }
  std::unique_ptr<::tavimo::testing::Coturn> turn;
};

TEST_F(DirectTurn, DirectRouteRelayOnlyCarriesMediaThroughTheRelay) {
  DirectSwitches relay;
  relay.relay = true;
  Pair pair(relay, true, ice_servers(*turn), room_server::RoutePolicy::P2p, false, true);
  auto own = pair.join_and_watch();
  EXPECT_TRUE(pair.feed_until(30));
  // The suffix is what tells the paths apart: a direct connection that did not go through the
  // relay would fail this match even though its media flowed.
  EXPECT_TRUE(pair.publisher.wait_for([](const SessionStatus& s) {
    return std::any_of(s.log.begin(), s.log.end(), [](const std::string& l) {
      return l.starts_with("conexão direta ativa com ") && l.ends_with(", por relay)");
    });
  }));
  // Exactly one report is expected from the publisher. The size is asserted before element 0 is
  // used below.
  auto connected = pair.recorded(own, "route_connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_NE(connected[0].find("\"relay\""), std::string::npos) << connected[0];
  EXPECT_NE(turn->log_text().find("ALLOCATE"), std::string::npos);  // what the refused case must not show
}

TEST_F(DirectTurn, DirectRouteRefusedWhenTheSettingWentOffAfterTheJoin) {
  Pair pair({}, false, ice_servers(*turn), room_server::RoutePolicy::P2p, false);
  // The setting outlives the test, so it is put back by a destructor, which also runs when an
  // ASSERT returns early. Declared after the pair, it runs before the pair is destroyed.
  struct Restore {
    ~Restore() { set_direct_connections_setting(true); }
  } restore;
  const auto url = pair.server->url();
  ASSERT_TRUE(pair.publisher.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(pair.publisher.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  // The id is read only after the wait for InRoom. It is what picks out the publisher's own
  // messages in the server's records below.
  auto own = pair.publisher.handle.status.get().own_session.value_or(SessionId{});
  ASSERT_TRUE(pair.viewer.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(pair.viewer.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  auto viewer = pair.viewer.handle.status.get().own_session.value_or(SessionId{});
  // The switch goes off only once both sides are in the room, so both joined with it on and the
  // refusal has to come from a later check.
  set_direct_connections_setting(false);
  ASSERT_TRUE(pair.publisher.handle.commands.try_send(command::StartTransmission{}));
  // The predicate ignores the status it is handed and looks at the server's records. Watch is sent
  // only after the publish has been recorded there.
  ASSERT_TRUE(pair.publisher.wait_for([&](const SessionStatus&) { return !pair.recorded(own, "publish").empty(); }));
  ASSERT_TRUE(pair.viewer.handle.commands.try_send(command::Watch{own.value, false}));
  ASSERT_TRUE(pair.publisher.wait_for([&](const SessionStatus&) {
    return !pair.recorded(own, "p2p_failed").empty() && !pair.recorded(viewer, "p2p_failed").empty();
  }));
  auto refused = [](const SessionStatus& s) {
    return std::any_of(s.log.begin(), s.log.end(),
                       [](const std::string& l) { return l.ends_with(" recusada: conexões diretas desligadas"); });
  };
  EXPECT_TRUE(pair.publisher.wait_for(refused));
  EXPECT_TRUE(pair.viewer.wait_for(refused));
  EXPECT_TRUE(pair.recorded(own, "p2p_offer").empty());
  // A late allocation would reach coturn's log after the failure messages, so the test lets 300 ms
  // pass before it asserts that there is none.
  std::this_thread::sleep_for(300ms);
  const auto log = turn->log_text();
  EXPECT_EQ(log.find("ALLOCATE"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavimo::session
