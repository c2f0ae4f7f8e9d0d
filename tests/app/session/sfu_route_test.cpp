// Sessions with the fake sides against a scripted room server: the media-server routes of both sides,
// the answers, the media server's closes, and the route set-up off the room loop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/session/session.hpp"
#include <boost/asio/io_context.hpp>

#include "client/peer/peer_config.hpp"
#include "core/log.hpp"
#include "client/peer/udp_socket.hpp"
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

// Stream ids are the session ids of their publishers: 4 is the client under test, 7 the other
// member. Both must match the ids written in `kJoined`.
constexpr std::uint64_t kOwn = 4;
constexpr std::uint64_t kOther = 7;
// The watch attempt that `watch_settings` puts in the leg. Scripted messages for the watched
// stream must carry the same number to count for it.
constexpr std::uint64_t kAttempt = 5;

constexpr std::string_view kJoined =
    R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[7],)"
    R"("members":[{"session":4,"name":"Ana"},{"session":7,"name":"Bia"}]})";

// Without `attempt` the route concerns the client's own transmission; with it, one watch attempt.
// An empty `ice` gives a route without STUN servers.
std::string route(std::uint64_t stream, std::uint64_t epoch, protocol::RouteMode mode,
                  std::optional<std::uint64_t> attempt = std::nullopt, std::vector<protocol::IceServer> ice = {}) {
  return SM{SM::Route{attempt, SessionId{stream}, epoch, mode, std::nullopt, std::move(ice)}}.to_json();
}
std::string answer(std::uint64_t stream, std::optional<std::uint64_t> attempt, std::string sdp) {
  return SM{SM::Answer{attempt, SessionId{stream}, std::move(sdp)}}.to_json();
}
std::string media_closed(std::uint64_t stream, std::optional<std::uint64_t> attempt, std::string reason) {
  return SM{SM::MediaClosed{attempt, SessionId{stream}, std::move(reason)}}.to_json();
}

// What the session sent, parsed, for the test thread.
struct Hooks {
  std::function<void(TransmitHost&, TransmissionCore&)> on_start;
  std::function<void(WatchHost&, WatchLegCore&)> on_watch;
};

// One client session joined to one scripted server. The constructor starts both, but the script
// stays blocked until `join` makes the client connect and send its first message. After that the
// steps run on the server's side while the test thread sends commands and polls the status and the
// journal. Tests usually call `join`, then `transmit` or `watch`, then `wait_script`.
struct Visit {
  core::ManualClock clock;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Inbox inbox;
  std::atomic<bool> script_done{false};
  std::atomic<bool> script_ok{false};
  std::unique_ptr<ScriptServer> server;
  SessionHandle handle;

  // `on_side` sees the transmit side when the session makes it.
  Visit(std::vector<Step> steps, Hooks hooks = {}, std::function<void(FakeTransmitSide&)> on_side = {}) {
    // The first message read is taken as the join and answered with the fixed `kJoined`, whatever
    // it contains. Steps then run in order and the first one that fails ends the script. Reading
    // goes on afterwards, so the connection stays open and later messages still reach the inbox.
    server = std::make_unique<ScriptServer>([this, steps = std::move(steps)](ScriptConnection& c) {
      if (auto join = c.read()) inbox.add(*join);
      else return;
      c.send(std::string(kJoined));
      bool ok = true;
      for (const auto& step : steps)
        if (!(ok = step(c, inbox))) break;
      // The result is stored before the done flag, so `wait_script`, once it sees the flag, reads
      // the final result.
      script_ok = ok;
      script_done = true;
      while (auto text = c.read()) inbox.add(*text);
    });
    SessionStart start;
    // The session keeps a plain pointer to this member, so it has to finish before the visit is
    // destroyed. The destructor waits for that.
    start.clock = &clock;
    start.make_transmit_side = [j = journal, h = hooks, on_side](TransmitHost& host) {
      auto side = std::make_unique<FakeTransmitSide>(host, j);
      side->on_start = h.on_start;
      // Runs while the session is building the side, before ownership passes to it. A caller that
      // keeps the address may use it only while the session lives.
      if (on_side) on_side(*side);
      return side;
    };
    start.make_reception = [j = journal, h = hooks](WatchHost& host) {
      auto side = std::make_unique<FakeReception>(host, j);
      side->on_watch = h.on_watch;
      return side;
    };
    handle = start_session(std::move(start));
  }
  // Teardown has an order: drop both senders to end the session, wait for the status to close,
  // then destroy the server. The reader is copied first to watch for the closing.
  ~Visit() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    // The status closes before the sides are released, so the pause leaves time for the rest of
    // the teardown.
    std::this_thread::sleep_for(20ms);
    server.reset();
  }

  // Takes the version before testing the condition, so an update in between cuts the wait short.
  // After the limit the condition gets one last try.
  bool wait_for(std::function<bool(const SessionStatus&)> done) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + 20ms);
    }
    return done(handle.status.get());
  }
  bool has_line(const std::string& line) {
    auto log = handle.status.get().log;
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  bool wait_line(const std::string& line) {
    return wait_for([&](const SessionStatus& s) { return std::find(s.log.begin(), s.log.end(), line) != s.log.end(); });
  }
  // Counts whole entries equal to `entry`, so `times` = 2 waits for a second start or stop, not
  // just for the text to be present.
  bool wait_entry(const std::string& entry, std::size_t times = 1) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      auto all = journal->snapshot();
      if (static_cast<std::size_t>(std::count(all.begin(), all.end(), entry)) >= times) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // False both when a step failed and when the script did not finish. The limit is longer than the
  // 10 s of the other waits.
  bool wait_script() {
    auto limit = std::chrono::steady_clock::now() + 15s;
    while (!script_done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return script_done && script_ok;
  }
  // A failed ASSERT leaves only this helper, not the calling test; the test then goes on with the
  // failure recorded.
  void join() {
    ASSERT_TRUE(handle.commands.try_send(command::Join{server->url(), "sala", "", std::nullopt, std::nullopt}));
    ASSERT_TRUE(wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  }
  void transmit() { ASSERT_TRUE(handle.commands.try_send(command::StartTransmission{})); }
  void watch() { ASSERT_TRUE(handle.commands.try_send(command::Watch{kOther, false})); }
  bool started() { return journal->has("start_transmission"); }
  bool watching() { return journal->has("start_watching 7"); }
};

// A transmission with audio and two simulcast layers.
void transmission_settings(TransmitHost&, TransmissionCore& tx) {
  // The layer names and their order come back in the offer, where a test looks for "720;360".
  tx.audio = true;
  tx.offered_layers = {{"720", 1280, 720, 2500}, {"360", 640, 360, 600}};
}
void watch_settings(WatchHost&, WatchLegCore& leg) {
  leg.attempt = kAttempt;
  leg.identity_key = "nome:Bia|Bia";
  leg.publisher_name = "Bia";
}

TEST(SfuRoute, PublisherOffersOnceAndARepeatedRouteOnlyPosts) {
  // The steps are built before the visit exists, so they reach it through this pointer. It is set
  // before `join`, and no step runs until the join message has arrived, so the steps find it
  // filled in.
  Visit* self = nullptr;
  // The first route of epoch 3 leads to an offer, which the script answers. The same route and
  // epoch again must add nothing but the "repetida" line, and the offer count after the script
  // proves it.
  Visit v({until([&] { return self && self->started(); }), send(route(kOwn, 3, protocol::RouteMode::Sfu)),
           expect<CM::Offer>(), send(answer(kOwn, std::nullopt, "v=0")), send(route(kOwn, 3, protocol::RouteMode::Sfu)),
           until([&] { return self->has_line("rota sfu repetida (época 3)"); })},
          {transmission_settings, {}});
  self = &v;
  v.join();
  v.transmit();
  ASSERT_TRUE(v.wait_script());
  EXPECT_TRUE(v.wait_entry("answer_accepted"));
  auto offers = v.inbox.all<CM::Offer>();
  ASSERT_EQ(offers.size(), 1u);
  // A publisher's offer carries no watch attempt; that field is what ties an offer to a watch.
  EXPECT_FALSE(offers[0].watch_attempt);
  EXPECT_EQ(offers[0].stream.value, kOwn);
  EXPECT_NE(offers[0].sdp.find("a=sendonly"), std::string::npos);
  EXPECT_NE(offers[0].sdp.find("m=audio"), std::string::npos);
  EXPECT_NE(offers[0].sdp.find("720;360"), std::string::npos) << offers[0].sdp;
  auto s = v.handle.status.get();
  EXPECT_EQ(s.route_text, "sfu época 3");
  // The route was sent with an empty server list, which the session reports as using the local
  // candidate alone.
  EXPECT_TRUE(v.has_line("sem stun na rota: só o candidato local"));
}

TEST(SfuRoute, WatcherOfferCarriesTheAttemptAndOnlyItsOwnAnswerCounts) {
  Visit* self = nullptr;
  // Both answers hold text that is not SDP, on purpose. An answer that gets past the attempt check
  // leaves an "inválida" line and ends the watch, so the number of such lines tells how many were
  // tried. The first carries attempt 6 against the leg's 5 and must leave no trace.
  Visit v({until([&] { return self && self->watching(); }),
           send(route(kOther, 9, protocol::RouteMode::Sfu, kAttempt)), expect<CM::Offer>(),
           send(route(kOther, 9, protocol::RouteMode::Sfu, kAttempt)),  // repeated: ignored
           send(answer(kOther, kAttempt + 1, "not sdp")),                // another attempt: ignored
           send(answer(kOther, kAttempt, "not sdp")),
           until([&] { return self->journal->has("stop_watching 7 unwatch"); })},
          {{}, watch_settings});
  self = &v;
  v.join();
  v.watch();
  ASSERT_TRUE(v.wait_script());
  auto offers = v.inbox.all<CM::Offer>();
  // The route arrived twice, yet there is one offer.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].watch_attempt, kAttempt);
  EXPECT_EQ(offers[0].stream.value, kOther);
  EXPECT_NE(offers[0].sdp.find("a=recvonly"), std::string::npos);
  auto log = v.handle.status.get().log;
  auto invalid = std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("answer de 7 inválida: "); });
  EXPECT_EQ(invalid, 1);  // only the answer of the leg's own attempt was tried
}

TEST(SfuRoute, MediaServerLossRepublishesAndParksTheWatch) {
  // The start hook runs in the session while the test thread reads `requests`, hence the lock on
  // both sides. The vector is declared before the visit, so it outlives the session that writes to
  // it.
  std::mutex mutex;
  std::vector<TransmitRequest> requests;
  Visit* self = nullptr;
  Hooks hooks{[&](TransmitHost& h, TransmissionCore& tx) {
                transmission_settings(h, tx);
                std::lock_guard lock(mutex);
                requests.push_back(tx.request);
              },
              watch_settings};
  Visit v({until([&] { return self && self->started() && self->watching(); }),
           send(media_closed(kOwn, std::nullopt, "sfu_node_lost")),
           send(media_closed(kOther, kAttempt, "sfu_node_lost"))},
          hooks);
  self = &v;
  v.join();
  // The restart has to repeat the user's own request. The hook records what each start received,
  // and the second must equal this one.
  TransmitRequest request;
  request.preset.fps = 48;
  request.source_label = "tela 2";
  ASSERT_TRUE(v.handle.commands.try_send(command::StartTransmission{request}));
  v.watch();
  ASSERT_TRUE(v.wait_script());
  ASSERT_TRUE(v.wait_line("Bia perdeu o servidor de mídia: o bloco espera 150 s por ele"));
  ASSERT_TRUE(v.wait_entry("start_transmission", 2));
  // A stop caused by the server's close is noted as "quiet", while leaving the room is noted as
  // "unpublish".
  EXPECT_TRUE(v.journal->has("stop_transmission quiet"));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], request);
  }
  EXPECT_TRUE(v.has_line("transmissão encerrada pelo servidor: sfu_node_lost"));
  EXPECT_TRUE(v.has_line("o servidor de mídia caiu: transmitindo de novo"));
  EXPECT_TRUE(v.has_line("mídia de Bia (7) encerrada pelo servidor: sfu_node_lost"));
  // The watching list is published after the line.
  EXPECT_TRUE(v.wait_for([](const SessionStatus& s) {
    return s.watching.size() == 1 && s.watching[0].state == ViewerState{ViewerState::Waiting{"Bia"}};
  }));
  EXPECT_FALSE(v.journal->has("stop_watching 7"));  // parked, not stopped
}

// Probes by binding a UDP socket to ::1 with port 0, which lets the system choose a free port. A
// machine without IPv6 fails at the socket or at the bind, and the test is skipped.
bool ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A peer on [::1] that never connects.
void give_ipv6_peer(std::optional<client::Peer>& slot, const boost::asio::any_io_executor& ex, const core::Clock& clock) {
  auto p = client::Peer::create(ex, client::peer_config(true), *rtc::SocketAddress::parse("[::1]:0"), true, clock);
  slot.reset();
  if (p) slot.emplace(std::move(*p));
}

TEST(SfuRoute, NeverConnectedIpv6LegRetriesOnceOverIpv4) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    const char* name;
    bool own;
    std::string entry;   // what a start notes
    std::string retry;   // the retry's line
  };
  // Both directions follow the same rule and differ in the journal entry a start leaves and in the
  // line that announces the retry.
  const Case cases[] = {
      {"watch", false, "start_watching 7", "IPv6 não alcançou o servidor: assistindo de novo por IPv4"},
      {"transmission", true, "start_transmission", "IPv6 não alcançou o servidor: transmitindo de novo por IPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Visit* self = nullptr;
    Hooks hooks{[](TransmitHost& h, TransmissionCore& tx) { give_ipv6_peer(tx.peer, h.executor(), h.clock()); },
                [](WatchHost& h, WatchLegCore& leg) {
                  watch_settings(h, leg);
                  give_ipv6_peer(leg.peer, h.executor(), h.clock());
                }};
    // The client's own transmission is closed without an attempt, the watch with the leg's
    // attempt.
    auto closed = c.own ? media_closed(kOwn, std::nullopt, "ice_disconnected")
                        : media_closed(kOther, kAttempt, "ice_disconnected");
    // The first close must bring the retry line and a second start. The same close is then sent
    // again, and this time no third start may follow, so the final counts are two starts and one
    // retry line.
    Visit v({until([&] { return self && self->journal->has(c.entry); }), send(closed),
             until([&] { return self->has_line(c.retry); }), until([&] { return self->wait_entry(c.entry, 2); }),
             send(closed)},
            hooks);
    self = &v;
    v.join();
    if (c.own) v.transmit();
    else v.watch();
    ASSERT_TRUE(v.wait_script());
    // The second close only stops: media is already held to IPv4.
    ASSERT_TRUE(v.wait_entry(c.own ? "stop_transmission quiet" : "stop_watching 7", 2));
    // Gives an unwanted third start time to reach the journal before the entries are counted.
    std::this_thread::sleep_for(50ms);
    auto all = v.journal->snapshot();
    EXPECT_EQ(std::count(all.begin(), all.end(), c.entry), 2);
    auto log = v.handle.status.get().log;
    EXPECT_EQ(std::count(log.begin(), log.end(), c.retry), 1);
  }
}

TEST(SfuRoute, SilentStunServerHoldsNeitherTheLoopNorTheKeepaliveAndItsLateOutcomeIsDropped) {
  // A STUN server that never answers (on the manual clock its exchange never times out by itself).
  boost::asio::io_context io;
  // The socket is bound but nothing reads from it and `io` is never run, so requests sent to its
  // port get no reply.
  auto silent = client::bind_udp_socket(io.get_executor(), *rtc::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(silent);
  const auto port = silent->local_endpoint().port();
  protocol::IceServer stun{{"stun:127.0.0.1:" + std::to_string(port)}, std::nullopt, std::nullopt};

  core::log::Capture capture;
  // Takes the pointer by reference because it is still null when the step is built; it is read
  // when the step runs. Returning true ends the step at its first check.
  auto advance = [&](Visit*& v) {
    return until([&v] {
      v->clock.advance(30s);
      return true;
    });
  };
  // Looks for the log record that drops the route of epoch 3, the one held up by the silent
  // server. Records for other epochs do not count.
  auto superseded = [&] {
    for (const auto& r : capture.find("rota sfu superada"))
      if (r.field("epoch") && *r.field("epoch") == "3") return true;
    return false;
  };
  Visit* self = nullptr;
  // Epoch 3 gets stuck on STUN, epoch 4 is pending and epoch 5 needs no STUN, so the expected
  // offer belongs to epoch 5. It can arrive only if the room loop kept running. The clock then
  // moves 30 s and a ping must follow, which shows the keepalive is not held up either.
  Visit v({until([&] { return self && self->started(); }),
           send(route(kOwn, 3, protocol::RouteMode::Sfu, std::nullopt, {stun})),
           // The loop still answers while that route's STUN stage waits.
           send(route(kOwn, 4, protocol::RouteMode::Pending)), send(route(kOwn, 5, protocol::RouteMode::Sfu)),
           expect<CM::Offer>(), advance(self), expect<CM::Ping>(),
           // Each 30 s also ends one of the STUN exchange's windows (it reads the manual clock after a
           // real wait of up to 700 ms): after its last one the stale route's outcome arrives and is dropped.
           [&](ScriptConnection& c, Inbox& inbox) {
             // One ping was already seen, so the loop starts at the second and goes up to the
             // seventh: at most six further steps of 30 s, fewer if the stale outcome is dropped
             // sooner.
             for (std::size_t n = 2; n < 8 && !superseded(); ++n) {
               // Longer than the exchange's real wait of up to 700 ms, so the exchange has come
               // round to read the clock before it moves again.
               std::this_thread::sleep_for(800ms);
               self->clock.advance(30s);
               if (!expect<CM::Ping>(n)(c, inbox)) return false;
             }
             return until(superseded)(c, inbox);
           }},
          {transmission_settings, {}});
  self = &v;
  v.join();
  v.transmit();
  ASSERT_TRUE(v.wait_script());
  // Leaves time for a late offer from the stale route to show up before the offers are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v.inbox.all<CM::Offer>().size(), 1u);
  auto log = v.handle.status.get().log;
  for (const auto& line : log) EXPECT_FALSE(line.starts_with("stun 127.0.0.1")) << line;
  EXPECT_EQ(v.handle.status.get().route_text, "sfu época 5");
}

TEST(MixerSync, RoomLoopSyncsTheMixerAndCopiesANewStatus) {
  Visit* self = nullptr;
  // Written where the session builds the side and read by the test thread, hence atomic. The
  // object belongs to the session, so it is used here only while the handle is still open.
  std::atomic<FakeTransmitSide*> side{nullptr};
  MixerStatus status;
  status.level = AudioLevel{-20.0f, -10.0f};
  status.applications["/usr/bin/player"] = {"player", true, 100, false};
  Visit v({until([&] { return self && self->started(); }), send(route(kOwn, 3, protocol::RouteMode::Sfu)),
           expect<CM::Offer>(), send(answer(kOwn, std::nullopt, "v=0"))},
          {transmission_settings, {}}, [&](FakeTransmitSide& s) {
            // Left for the room loop to collect: the same value must later appear in the session
            // status without any message from the server.
            s.pending_mixer_status = status;
            side = &s;
          });
  self = &v;
  v.join();
  v.transmit();
  ASSERT_TRUE(v.wait_script());
  EXPECT_TRUE(v.wait_for([&](const SessionStatus& s) { return s.mixer_status == status; }));
  // The level is published twice, inside the mixer status and as a field of its own.
  EXPECT_EQ(v.handle.status.get().audio_level, status.level);
  ASSERT_TRUE(side.load());
  EXPECT_GT(side.load()->mixer_syncs.load(), 0) << "each pass of a transmission syncs the mixer";
}

}  // namespace
}  // namespace tavimo::session
