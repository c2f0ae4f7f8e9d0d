// Sessions with the fake sides against a scripted room server: direct signalling of both sides, the
// fallback of failed direct connections, the 10 s rules, the relay modes and the direct-connections setting.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/session/connect.hpp"
#include "app/session/direct_signalling.hpp"
#include "app/session/session.hpp"
#include "client/peer/udp_socket.hpp"
#include "core/log.hpp"
#include "fake_sides.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "script_server.hpp"
#include "script_steps.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeReception;
using testing::FakeTransmitSide;
using testing::Journal;
using testing::expect;
using testing::Inbox;
using testing::ScriptConnection;
using testing::ScriptServer;
using testing::send;
using testing::Step;
using testing::until;
using SM = protocol::ServerMessage;
using CM = protocol::ClientMessage;

// These ids match the session ids in kJoinedRoute: 4 is the session under test and its published
// stream, 7 is the member whose stream it watches.
constexpr std::uint64_t kOwn = 4;
constexpr std::uint64_t kOther = 7;

// The reply to every join. The ids must agree with kOwn and kOther, and the name Bia appears in
// the log lines the tests look for, as in "com Bia (7)".
constexpr std::string_view kJoinedRoute =
    R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[7],)"
    R"("members":[{"session":4,"name":"Ana"},{"session":7,"name":"Bia"}]})";

// The direct routes in these tests name a peer; the Sfu routes pass nullopt. An empty ice list
// leaves the direct connection with no STUN or TURN server.
std::string route(std::uint64_t stream, std::uint64_t epoch, protocol::RouteMode mode,
                  std::optional<std::uint64_t> peer, std::vector<protocol::IceServer> ice = {}) {
  std::optional<SessionId> p;
  if (peer) p = SessionId{*peer};
  return SM{SM::Route{std::nullopt, SessionId{stream}, epoch, mode, p, std::move(ice)}}.to_json();
}
std::string p2p(std::uint64_t stream, std::uint64_t epoch, protocol::RouteMode mode = protocol::RouteMode::P2p) {
  return route(stream, epoch, mode, stream == kOwn ? kOther : kOther);
}
// The direction fixes the stream: an offer comes from the publisher of the watched stream 7, an
// answer comes back for the session's own stream 4. A test therefore chooses only the epoch, and a
// wrong epoch makes the message stale.
std::string offer(std::uint64_t epoch, std::string sdp) { return SM{SM::P2pOffer{SessionId{kOther}, epoch, std::move(sdp)}}.to_json(); }
std::string answer(std::uint64_t epoch, std::string sdp) { return SM{SM::P2pAnswer{SessionId{kOwn}, epoch, std::move(sdp)}}.to_json(); }
std::string candidate(std::uint64_t stream, std::uint64_t epoch, std::string line) {
  return SM{SM::P2pIceCandidate{SessionId{stream}, epoch, std::move(line), std::nullopt, std::nullopt}}.to_json();
}
std::string close(std::uint64_t epoch) { return SM{SM::P2pClose{SessionId{kOwn}, epoch}}.to_json(); }

// A publisher's offer as another client would make it.
std::string publisher_offer(std::string extra_lines = {}) {
  // A real Peer writes the SDP, so the viewer gets an offer it can parse. The io_context is never
  // run and the peer dies on return, so no media ever follows. Extra lines go after the last SDP
  // line and must bring their own CRLF.
  boost::asio::io_context io;
  auto peer = client::Peer::create(io.get_executor(), direct_viewer_media_config(settings::VideoCodec::H264, {}, true, false),
                                   *rtc::SocketAddress::parse("127.0.0.1:0"), true);
  EXPECT_TRUE(peer);
  auto sdp = peer->create_offer(rtc::Direction::SendOnly, true, {});
  EXPECT_TRUE(sdp);
  return *sdp + extra_lines;
}

// What a test may vary. With on_direct_answer empty, the fake transmit side takes an answer and
// returns false.
struct Options {
  DirectSwitches switches;
  std::function<std::expected<bool, SessionError>(TransmissionCore&, std::uint64_t, std::string_view)> on_direct_answer;
};

// One session on a manual clock with a scripted server. The server callback and the session hold
// pointers into this object, so it must stay in place until the destructor has ended both.
struct Visit {
  core::ManualClock clock;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Inbox inbox;
  std::atomic<bool> script_done{false};
  std::atomic<bool> script_ok{false};
  std::unique_ptr<ScriptServer> server;
  SessionHandle handle;

  // The server callback reads the join, replies with kJoinedRoute and runs the steps in order,
  // stopping at the first that returns false. Afterwards it keeps reading, so messages that arrive
  // after the script still reach the inbox and count in the assertions.
  Visit(std::vector<Step> steps, Options options = {}) {
    server = std::make_unique<ScriptServer>([this, steps = std::move(steps)](ScriptConnection& c) {
      if (auto join = c.read()) inbox.add(*join);
      else return;
      c.send(std::string(kJoinedRoute));
      bool ok = true;
      for (const auto& step : steps)
        if (!(ok = step(c, inbox))) break;
      // The verdict is stored before script_done, so a waiter that sees the script done also reads
      // its final result.
      script_ok = ok;
      script_done = true;
      while (auto text = c.read()) inbox.add(*text);
    });
    SessionStart start;
    start.clock = &clock;
    start.direct_switches = options.switches;
    // The journal and the options are captured by copy, because the factory may run after this
    // constructor's parameters are gone.
    start.make_transmit_side = [j = journal, o = options](TransmitHost& host) {
      auto side = std::make_unique<FakeTransmitSide>(host, j);
      // The fake calls this once its core exists, so each transmission has audio to publish
      // without work by the test.
      side->on_start = [](TransmitHost&, TransmissionCore& tx) { tx.audio = true; };
      side->on_direct_answer = o.on_direct_answer;
      return side;
    };
    start.make_reception = [j = journal](WatchHost& host) { return std::make_unique<FakeReception>(host, j); };
    handle = start_session(std::move(start));
  }
  // Ends the session by letting go of its two inputs, then polls for a closed status through a
  // reader copied beforehand. The real-time limit of 10 s keeps a stuck session from hanging the
  // run forever in this loop.
  ~Visit() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // The server goes while the inbox and the script flags still exist, since its callback writes
    // to them.
    server.reset();
  }

  // Compares whole lines of the session's own status log, not of the core log that Capture
  // records.
  bool has_line(const std::string& line) {
    auto log = handle.status.get().log;
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool has_line_starting(const std::string& prefix) {
    auto log = handle.status.get().log;
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // The version is read before the check, so a status published between the check and the wait is
  // already newer and ends the wait at once. The 20 ms slices bound each wait, and a last check
  // follows the 10 s limit.
  bool wait_for(std::function<bool(const SessionStatus&)> done) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + 20ms);
    }
    return done(handle.status.get());
  }
  // False means either that a step failed or that the script had not finished within 20 s of real
  // time; the manual clock plays no part.
  bool wait_script() {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (!script_done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return script_done && script_ok;
  }
  // Returns once the session is in the room, so the start and watch commands that follow do not
  // overtake the join.
  void join() {
    ASSERT_TRUE(handle.commands.try_send(command::Join{server->url(), "sala", "", std::nullopt, std::nullopt}));
    ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  }
  void transmit() { ASSERT_TRUE(handle.commands.try_send(command::StartTransmission{})); }
  void watch() { ASSERT_TRUE(handle.commands.try_send(command::Watch{kOther, false})); }
  // The fakes note these entries as they enter the start calls. Scripts wait for them before
  // sending a route, so the route finds a side that was asked to start.
  bool started() { return journal->has("start_transmission"); }
  bool watching() { return journal->has("start_watching 7"); }
  Step line(std::string text) {
    return until([this, text] { return has_line(text); });
  }
  // Moves the manual clock in half-second steps (the leg tick runs every 500 ms).
  Step advance(core::Duration total) {
    // The work is done on the first poll, which returns true, so the clock moves once per step.
    // advance(9s) makes 18 moves, each followed by 2 ms of real time in which the session can
    // react. A total that is no multiple of 500 ms is rounded up.
    return until([this, total] {
      for (auto moved = core::Duration{}; moved < total; moved += 500ms) {
        clock.advance(500ms);
        std::this_thread::sleep_for(2ms);
      }
      return true;
    });
  }
};

bool logged(core::log::Capture& capture, std::string_view message) { return !capture.find(std::string(message)).empty(); }

TEST(DirectRoute, PublisherSetsUpOnceOffersAndTheServerCloses) {
  // The steps need the Visit they are passed to, so they reach it through this pointer, set before
  // join() lets the script begin. The first step checks it for null; later ones can rely on it.
  Visit* self = nullptr;
  // The second identical route must only log a repeat, which is why one offer is expected in the
  // end. The close waits for the journal entry of the answer, so it always meets a connection that
  // was already answered.
  Visit v({until([&] { return self && self->started(); }), send(p2p(kOwn, 3)), send(p2p(kOwn, 3)),
           expect<CM::P2pOffer>(), until([&] { return self->has_line("rota p2p (época 3) repetida"); }),
           send(answer(3, "v=0")), until([&] { return self->journal->has("answer_accepted_direct 3"); }),
           send(close(3)), until([&] { return self->has_line("conexão direta (época 3) encerrada pelo servidor"); })},
          {{}, [](TransmissionCore&, std::uint64_t, std::string_view) { return true; }});
  self = &v;
  v.join();
  v.transmit();
  ASSERT_TRUE(v.wait_script());
  auto offers = v.inbox.all<CM::P2pOffer>();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].stream.value, kOwn);
  EXPECT_EQ(offers[0].epoch, 3u);
  EXPECT_NE(offers[0].sdp.find("a=sendonly"), std::string::npos);
  // Host candidates travel inside the offer itself.
  EXPECT_NE(offers[0].sdp.find("typ host"), std::string::npos);
  EXPECT_TRUE(v.has_line("conexão direta (p2p, época 3) com Bia (7): oferta enviada"));
  EXPECT_TRUE(v.journal->has("start_pipeline"));  // the answer made the pipeline due
  // The text still names the closed route, as no newer one has arrived.
  EXPECT_EQ(v.handle.status.get().route_text, "p2p época 3");
}

TEST(DirectRoute, RefusedAnswerFallsBackForThatViewerOnly) {
  Visit* self = nullptr;
  // The callback refuses epoch 3, which brings one P2pFailed. The second answer then meets no
  // connection, and the repeated route starts a new set-up under the same epoch. expect<...>(2)
  // counts from the start of the script, so it waits for the second offer; by then the ignored
  // answer has been passed too.
  Visit v({until([&] { return self && self->started(); }), send(p2p(kOwn, 3)), expect<CM::P2pOffer>(),
           send(answer(3, "v=0")), expect<CM::P2pFailed>(),
           // Already removed: a second failure of the epoch says nothing.
           send(answer(3, "v=0")), send(p2p(kOwn, 3)), expect<CM::P2pOffer>(2)},
          {{}, [](TransmissionCore&, std::uint64_t epoch, std::string_view) -> std::expected<bool, SessionError> {
             if (epoch == 3) return std::unexpected(SessionError::with_text(SessionError::Kind::Leg, "sem vídeo"));
             return false;
           }});
  self = &v;
  v.join();
  v.transmit();
  ASSERT_TRUE(v.wait_script());
  auto failed = v.inbox.all<CM::P2pFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].stream.value, kOwn);
  EXPECT_EQ(failed[0].epoch, 3u);
  auto log = v.handle.status.get().log;
  // Only the start and end are compared, as the text between them comes from the error.
  auto lost = std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("conexão direta perdida (época 3, resposta inválida: ") && l.ends_with("): indo para o SFU");
  });
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(v.journal->has("note_direct_watchers"));
}

TEST(DirectRoute, ViewerAnswersOnlyItsRoutesOfferAndGivesUpAfterTenSecondsWithoutMedia) {
  // Declared before the Visit, so it is recording when the session starts and outlives it.
  core::log::Capture capture;
  Visit* self = nullptr;
  Visit v({until([&] { return self && self->watching(); }), send(p2p(kOther, 9)),
           until([&] { return self->has_line("conexão direta (p2p, época 9) com Bia (7): esperando a oferta"); }),
           send(p2p(kOther, 9)),                 // repeated: only logged
           send(offer(8, publisher_offer())),    // another epoch: only logged
           send(offer(9, publisher_offer())), expect<CM::P2pAnswer>(),
           // No media within 10 s: the viewer gives the route up, then the media server takes the stream.
           [&](ScriptConnection& c, Inbox& inbox) {
             // The clock has not moved before this step, so 9 s leaves the route one second short
             // of its limit. The 50 ms of real time let a wrongly early P2pFailed arrive, and
             // returning false then fails the script. The last second makes exactly 10 s.
             self->advance(9s)(c, inbox);
             std::this_thread::sleep_for(50ms);
             if (!inbox.all<CM::P2pFailed>().empty()) return false;  // 9 s: still waiting
             return self->advance(1s)(c, inbox);
           },
           expect<CM::P2pFailed>(), send(route(kOther, 10, protocol::RouteMode::Sfu, std::nullopt)), expect<CM::Offer>()});
  self = &v;
  v.join();
  v.watch();
  ASSERT_TRUE(v.wait_script());
  auto answers = v.inbox.all<CM::P2pAnswer>();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].stream.value, kOther);
  EXPECT_EQ(answers[0].epoch, 9u);
  EXPECT_NE(answers[0].sdp.find("a=recvonly"), std::string::npos);
  auto failed = v.inbox.all<CM::P2pFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (CM::P2pFailed{SessionId{kOther}, 9}));
  EXPECT_TRUE(v.has_line("conexão direta sem mídia em 10 s (época 9): indo para o SFU"));
  EXPECT_TRUE(logged(capture, "rota p2p repetida"));
  // Only the offer of epoch 8 counts here; the one of epoch 9 was answered.
  EXPECT_EQ(capture.find("p2p_offer fora da rota").size(), 1u);
}

TEST(DirectRoute, RelayModesOfTheViewer) {
  // The SDP attribute form, with "a=" and CRLF, for appending to an offer. The candidates sent
  // separately below carry neither.
  const std::string relay_line = "a=candidate:9 1 udp 16777215 127.0.0.1 40000 typ relay raddr 0.0.0.0 rport 0\r\n";
  {
    SCOPED_TRACE("relay only without a TURN server");
    DirectSwitches s;
    // p2p() sends no ICE servers, so with relay demanded there is no usable path and the viewer
    // gives up instead of answering.
    s.relay = true;
    Visit* self = nullptr;
    Visit v({until([&] { return self && self->watching(); }), send(p2p(kOther, 9)), send(offer(9, publisher_offer())),
             expect<CM::P2pFailed>()},
            {s, {}});
    self = &v;
    v.join();
    v.watch();
    ASSERT_TRUE(v.wait_script());
    // The script ends when P2pFailed reaches the server, which does not prove that the status log
    // already shows the line, so it is polled.
    EXPECT_TRUE(v.wait_for([](const SessionStatus& s) {
      return std::find(s.log.begin(), s.log.end(), "conexão direta (época 9) sem relay disponível") != s.log.end();
    }));
    EXPECT_TRUE(v.inbox.all<CM::P2pAnswer>().empty());
    EXPECT_EQ(v.inbox.all<CM::P2pFailed>()[0].epoch, 9u);
  }
  {
    SCOPED_TRACE("no relay");
    core::log::Capture capture;
    DirectSwitches s;
    s.no_relay = true;
    s.mode = client::DirectRelayMode::NoRelay;
    Visit* self = nullptr;
    Visit v({until([&] { return self && self->watching(); }), send(p2p(kOther, 9)),
             send(offer(9, publisher_offer(relay_line))), expect<CM::P2pAnswer>(),
             send(candidate(kOther, 9, "candidate:9 1 udp 16777215 127.0.0.1 40000 typ relay raddr 0.0.0.0 rport 0")),
             send(candidate(kOther, 9, "candidate:1 1 udp 2130706431 127.0.0.1 40001 typ host")),
             send(candidate(kOther, 8, "candidate:2 1 udp 2130706431 127.0.0.1 40002 typ host")),
             until([&] { return logged(capture, "candidato de relay recusado (sem relay)"); })},
            {s, {}});
    self = &v;
    v.join();
    v.watch();
    ASSERT_TRUE(v.wait_script());
    // The script may end on the refusal of the first candidate, so this pause gives the later ones
    // time to be handled before the checks that something is absent.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(v.inbox.all<CM::P2pFailed>().empty());
    EXPECT_EQ(capture.find("candidato de relay recusado (sem relay)").size(), 1u);
    EXPECT_TRUE(capture.find("candidato p2p ignorado").empty());  // the host candidate was taken
  }
}

TEST(DirectRoute, DirectConnectionsOffRefuseBothSidesWithoutTouchingTheIceServers) {
  // A STUN and TURN server that counts what reaches it.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Nobody reads the socket during the session, so any
  // datagram sent to it stays queued for the check at the end.
  auto silent = client::bind_udp_socket(io.get_executor(), *rtc::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(silent);
  const auto port = std::to_string(silent->local_endpoint().port());
  std::vector<protocol::IceServer> ice{
      {{"stun:127.0.0.1:" + port, "turn:127.0.0.1:" + port + "?transport=udp"}, "u", "p"}};
  set_direct_connections_setting(false);
  // Turns the setting back on even when an ASSERT returns early. It is declared before the Visit,
  // so the session has ended by the time it runs.
  struct Restore {
    ~Restore() { set_direct_connections_setting(true); }
  } restore;
  Visit* self = nullptr;
  // Both sides must be running first, because the script sends a direct route to each of them. The
  // second expect waits for two failures in total.
  Visit v({until([&] { return self && self->started() && self->watching(); }),
           send(route(kOwn, 3, protocol::RouteMode::P2p, kOther, ice)), expect<CM::P2pFailed>(),
           send(route(kOther, 9, protocol::RouteMode::P2p, kOwn, ice)), expect<CM::P2pFailed>(2),
           // The watch still takes the media server's route.
           send(route(kOther, 10, protocol::RouteMode::Sfu, std::nullopt)), expect<CM::Offer>()});
  self = &v;
  v.join();
  v.transmit();
  v.watch();
  ASSERT_TRUE(v.wait_script());
  auto failed = v.inbox.all<CM::P2pFailed>();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], (CM::P2pFailed{SessionId{kOwn}, 3}));
  EXPECT_EQ(failed[1], (CM::P2pFailed{SessionId{kOther}, 9}));
  EXPECT_TRUE(v.has_line("conexão direta (época 3) recusada: conexões diretas desligadas"));
  EXPECT_TRUE(v.has_line("conexão direta (época 9) recusada: conexões diretas desligadas"));
  EXPECT_TRUE(v.inbox.all<CM::P2pOffer>().empty());
  // Without this the receive would block forever in the good case, where no datagram is queued.
  silent->non_blocking(true);
  std::array<std::uint8_t, 64> buffer{};
  boost::system::error_code ec;
  silent->receive(boost::asio::buffer(buffer), 0, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);  // nothing reached the ICE server
}

TEST(DirectRoute, SetUpStuckOnASilentTurnServerHoldsNoKeepaliveAndACloseRemovesItSilently) {
  boost::asio::io_context io;
  // The socket is bound but never answers, so a set-up that asks it for a relay stays pending
  // while the close arrives.
  auto silent = client::bind_udp_socket(io.get_executor(), *rtc::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(silent);
  const auto port = std::to_string(silent->local_endpoint().port());
  std::vector<protocol::IceServer> ice{{{"turn:127.0.0.1:" + port + "?transport=udp"}, "u", "p"}};
  Visit* self = nullptr;
  Visit v({until([&] { return self && self->started(); }), send(route(kOwn, 3, protocol::RouteMode::P2p, kOther, ice)),
           send(close(3)), until([&] {
             // A single 30 s jump makes the keepalive due. The Ping expected next shows that the
             // pending set-up does not hold up the session.
             self->clock.advance(30s);
             return true;
           }),
           expect<CM::Ping>(),
           // The same epoch again is a new set-up (the closed one is gone), not a repeated route.
           send(route(kOwn, 3, protocol::RouteMode::P2p, kOther))});
  self = &v;
  v.join();
  v.transmit();
  ASSERT_TRUE(v.wait_script());
  // The script ends right after sending the last route, so the session gets time to handle it
  // before the log is checked for lines that must not appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(v.has_line_starting("conexão direta (época 3) encerrada"));
  EXPECT_FALSE(v.has_line("rota p2p (época 3) repetida"));
}

}  // namespace
}  // namespace tavimo::session
