// The room loop's prepared-connection branch: a direct route's prepared peer becomes a direct viewer and
// its offer goes out while the route still waits for it; a failed preparation answers `p2p_failed`; an
// outcome for a route that no longer waits (or without a transmission) is dropped with its peer.
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/session/room_loop.hpp"
#include "client/peer/peer_config.hpp"
#include "fake_sides.hpp"

namespace tavimo::session {
namespace {

namespace asio = boost::asio;

// Records what the session writes; nothing is read from it here.
class RecordingSocket final : public SignalingConnection {
public:
  std::vector<std::string> sent;
  // Fails at once as closed, so a loop that did read would end instead of waiting.
  asio::awaitable<std::expected<WsItem, SessionError>> read() override {
    co_return std::unexpected(SessionError::with_text(SessionError::Kind::WsClosed, {}));
  }
  asio::awaitable<std::expected<void, SessionError>> send(std::string text) override {
    sent.push_back(std::move(text));
    co_return std::expected<void, SessionError>{};
  }
  asio::awaitable<std::expected<void, SessionError>> ping() override { co_return std::expected<void, SessionError>{}; }
  asio::awaitable<void> close() override { co_return; }
  void abort() override {}
  void on_control_frame(std::function<void()>) override {}
  bool is_open() const override { return true; }
};

// A session whose socket, transmit side and clock are fakes, while its coroutines really run on
// io. Tests mark an epoch as waiting, build an outcome with prepared or failed, and pass it to
// handle. io is declared first and so destroyed last, after the members that use its executor.
struct Fixture {
  asio::io_context io;
  core::ManualClock clock;
  std::shared_ptr<testing::Journal> journal = std::make_shared<testing::Journal>();
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  StatusReader status;
  std::unique_ptr<SessionState> state;

  Fixture() {
    auto [writer, reader] = make_status_cell();
    status = reader;
    auto [input_tx, input_rx] = core::make_channel<RemoteInputBatch>(64);
    SessionStart start;
    start.clock = &clock;
    auto j = journal;
    start.make_transmit_side = [j](TransmitHost& host) { return std::make_unique<testing::FakeTransmitSide>(host, j); };
    state = std::make_unique<SessionState>(io.get_executor(), std::move(start), std::move(writer), std::move(input_rx),
                                           std::move(input_tx), LoopTimer::make_wake_state());
    state->websocket = socket;
    state->room = RoomIdentity{"sala", std::nullopt, SessionId{4}};
  }
  ~Fixture() {
    // Has to precede the run, since the readers end only once the session has let go of its peers.
    state.reset();
    io.run();  // lets the readers of dropped peers end
  }
  testing::FakeTransmitSide& side() { return static_cast<testing::FakeTransmitSide&>(*state->transmit); }
  // Starts a transmission with default contents and returns it for the test to fill. A second call
  // would discard everything set on the first.
  TransmissionCore& transmitting() {
    side().running.emplace();
    return *side().running;
  }

  // A peer as the set-up task prepares it (no servers: a host candidate on loopback).
  std::unique_ptr<PreparedConnection> prepared(std::uint64_t epoch, std::uint64_t viewer) {
    // The outer optional tells whether the coroutine finished, the inner expected whether the
    // preparation succeeded; the check after the run needs both.
    std::optional<std::expected<PreparedDirectPeer, SessionError>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto loopback = *IpAddress::parse("127.0.0.1");
          // No probe touches the network: the first two find no address and the third answers
          // loopback whatever the destination.
          AddressProbes probes{[] { return std::optional<IpAddress>{}; }, [] { return std::optional<IpAddress>{}; },
                               [loopback](const SocketAddress&) -> std::expected<IpAddress, std::error_code> {
                                 return loopback;
                               }};
          out.emplace(co_await prepare_direct_peer(client::peer_config(true), std::nullopt,
                                                   *SocketAddress::parse("127.0.0.1:8443"), {}, loopback,
                                                   DirectSwitches{}, probes));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // Runs until no work is left, so out is filled before it is read. restart is needed because a
    // stopped io_context would make the next run return at once.
    io.run();
    io.restart();
    EXPECT_TRUE(out && *out) << (out && !*out ? out->error().to_string() : "");
    return std::unique_ptr<PreparedConnection>(
        new PreparedConnection{std::move(*out), {}, epoch, SessionId{viewer}, std::nullopt, {}});
  }
  // Carries epoch and viewer like a success but an error in place of the peer, which is what
  // selects the p2p_failed answer.
  std::unique_ptr<PreparedConnection> failed(std::uint64_t epoch, std::uint64_t viewer) {
    return std::unique_ptr<PreparedConnection>(new PreparedConnection{
        std::unexpected(SessionError::with_text(SessionError::Kind::Leg, "sem sockets")), {}, epoch, SessionId{viewer}, std::nullopt, {}});
  }

  std::expected<void, SessionError> handle(std::unique_ptr<PreparedConnection> p) {
    std::optional<std::expected<void, SessionError>> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await handle_prepared_connection(*state, std::move(p))); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // Bounded, since a peer that became a viewer may keep work pending, and run would then not
    // return.
    io.run_for(std::chrono::seconds(5));
    io.restart();
    EXPECT_TRUE(out);
    return out ? std::move(*out) : std::unexpected(SessionError{});
  }
  // Returns a copy, so a reference from back() is valid only within the same statement.
  std::deque<std::string> log() { return status.get().log; }
};

TEST(RoomLoopPrepared, AWaitingRouteGetsItsViewerAndTheOffer) {
  Fixture f;
  auto& tx = f.transmitting();
  // Two routes wait; only the entry matching both epoch 5 and viewer 9 is removed, and epoch 3
  // with viewer 7 stays.
  tx.pending_direct = {{3, SessionId{7}}, {5, SessionId{9}}};
  ASSERT_TRUE(f.handle(f.prepared(5, 9)));
  ASSERT_EQ(tx.direct.size(), 1u);
  EXPECT_EQ(tx.direct[0].epoch, 5u);
  EXPECT_EQ(tx.direct[0].viewer, SessionId{9});
  EXPECT_TRUE(tx.direct[0].peer);
  EXPECT_EQ(tx.direct[0].set_up_at, f.clock.now());
  EXPECT_EQ(tx.pending_direct, (std::vector<std::pair<std::uint64_t, SessionId>>{{3, SessionId{7}}}));
  ASSERT_EQ(f.socket->sent.size(), 1u);
  EXPECT_NE(f.socket->sent[0].find(R"("type":"p2p_offer")"), std::string::npos) << f.socket->sent[0];
  // An SDP description starts with v=0, so this shows that the offer carries one.
  EXPECT_NE(f.socket->sent[0].find("v=0"), std::string::npos);
  EXPECT_EQ(f.log().back(), "conexão direta (p2p, época 5) com membro 9: oferta enviada");
}

TEST(RoomLoopPrepared, AFailedPreparationAnswersP2pFailed) {
  Fixture f;
  auto& tx = f.transmitting();
  tx.pending_direct = {{5, SessionId{9}}};
  // One viewer's failure is no session error: the call still succeeds, and the other side learns
  // of it by message.
  ASSERT_TRUE(f.handle(f.failed(5, 9)));
  EXPECT_TRUE(tx.direct.empty());
  EXPECT_TRUE(tx.pending_direct.empty());
  ASSERT_EQ(f.socket->sent.size(), 1u);
  EXPECT_NE(f.socket->sent[0].find(R"("type":"p2p_failed")"), std::string::npos) << f.socket->sent[0];
  EXPECT_TRUE(f.log().back().starts_with("conexão direta (época 5) sem perna: ")) << f.log().back();
}

TEST(RoomLoopPrepared, OutcomesNoRouteWaitsForAreDropped) {
  struct Case {
    const char* what;
    bool transmitting;
    std::vector<std::pair<std::uint64_t, SessionId>> waiting;
    std::uint64_t epoch;
    std::uint64_t viewer;
  };
  // Both the epoch and the viewer have to match. The second case has the right viewer under epoch
  // 6, the third the right epoch for viewer 8.
  const Case cases[] = {
      {"no transmission", false, {}, 5, 9},
      {"a newer epoch waits", true, {{6, SessionId{9}}}, 5, 9},
      {"another viewer waits", true, {{5, SessionId{8}}}, 5, 9},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.transmitting) f.transmitting().pending_direct = c.waiting;
    ASSERT_TRUE(f.handle(f.prepared(c.epoch, c.viewer))) << c.what;
    EXPECT_TRUE(f.socket->sent.empty()) << c.what;
    // Without a transmission, running is empty and must not be dereferenced.
    if (c.transmitting) {
      EXPECT_TRUE(f.side().running->direct.empty()) << c.what;
      // The waiting entry must survive, because its own outcome is still to come.
      EXPECT_EQ(f.side().running->pending_direct, c.waiting) << c.what;
    }
  }
}

}  // namespace
}  // namespace tavimo::session
