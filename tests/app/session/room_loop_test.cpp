/*
 * Exercises the loop that runs while a session is in a room: first its branch polling directly,
 * then whole visits against a scripted server on this machine. A visit starts a session on a
 * manual clock and joins, and where timers matter it waits for the effect of a mark message before
 * moving the clock, because the loop's timers start before it reads anything. The server's
 * handlers either collect what the client sends, for the test thread to wait on, or stay silent
 * until released. Session time moves only when a test advances it; real time merely bounds waits
 * and gives threads room to act.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/session/room_loop.hpp"
#include "app/session/session.hpp"
#include "core/log.hpp"
#include "script_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::ScriptConnection;
using testing::ScriptServer;

constexpr std::string_view kJoinedLoop =
    R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[],"members":[{"session":4,"name":"Ana"}]})";

// Sent after `joined`: once its effect shows, the loop runs (its timers start before it reads anything).
constexpr std::string_view kLoopMark = R"({"type":"room_updated","capabilities":{"sfu":false,"whip":false}})";

// What the server read, in order, for the test thread to wait on.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;

  void add(std::string m) {
    {
      // The lock ends with this block, before the notification, so a woken waiter does not run
      // straight into a mutex that is still held.
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
    }
    changed.notify_all();
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // Searches everything received so far, so a message that came before the call counts as well.
    // On timeout the result is that of one last search.
    return changed.wait_for(lock, limit, [&] {
      for (const auto& m : messages)
        if (m.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::size_t count(const std::string& needle) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& m : messages)
      if (m.find(needle) != std::string::npos) ++n;
    return n;
  }
};

struct LoopVisit {
  // The session keeps a pointer to this clock, so it is declared before the handle and destroyed
  // after it.
  core::ManualClock clock;
  SessionHandle handle;
  LoopVisit() {
    SessionStart start;
    start.clock = &clock;
    handle = start_session(std::move(start));
  }
  // The session thread reads the clock until its state is gone.
  ~LoopVisit() {
    // A copy of the status reader outlives the senders. Resetting both of those ends the session,
    // and closed() then tells when its state is gone.
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the thread drops its loop after the state
  }
  bool wait_for(std::function<bool(const SessionStatus&)> done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // Taken before the status is read. An update that lands between the two makes wait_newer
      // return at once instead of being slept through.
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      // The 20 ms limit has the condition checked again even if no new status arrives.
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + 20ms);
    }
    return done(handle.status.get());
  }
  // Needs a server that sends the mark, whose visible effect is sfu_available turning false.
  bool in_loop() {
    return wait_for([](const SessionStatus& s) { return !s.sfu_available; });
  }
  bool join(const std::string& url) {
    if (!handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt})) return false;
    return wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom && !s.log.empty() &&
                                                        s.log.back().starts_with("na sala como"); });
  }
};

TEST(RoomLoop, SelectStartsAreSpreadAndMaskedBranchesSkipped) {
  // A fixed seed gives the same draws on each run, so the counts below cannot vary from one run to
  // the next.
  std::mt19937 random(7);
  std::array<int, kLoopBranches> wins{};
  for (int round = 0; round < 11000; ++round) {
    // Every branch claims to be ready, so the winner depends only on the random start and the
    // mask. Bit 1 of the mask takes out branch 1.
    auto won = poll_branches(kLoopBranches, 1u << 1, random() % kLoopBranches, [](int) { return true; });
    ASSERT_TRUE(won);
    ++wins[static_cast<std::size_t>(*won)];
  }
  EXPECT_EQ(wins[1], 0);  // masked: never polled
  for (int i = 0; i < kLoopBranches; ++i) {
    if (i == 1) continue;
    // A loose floor: it catches a branch that is starved without demanding equal shares.
    EXPECT_GT(wins[static_cast<std::size_t>(i)], 600) << i;
  }
  int polled = 0;
  // With no branch ready the result is empty, and each branch was asked exactly once even though
  // polling began at 3.
  EXPECT_FALSE(poll_branches(kLoopBranches, 0, 3, [&](int) {
    ++polled;
    return false;
  }));
  EXPECT_EQ(polled, kLoopBranches);
}

TEST(RoomLoop, UnknownKindIsIgnoredAndTheNextMessageHandled) {
  ScriptServer server([&](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(std::string(kJoinedLoop));
    c.send(R"({"type":"novidade_do_servidor","x":1})");
    c.send(R"({"type":"room_updated","capabilities":{"sfu":false,"whip":false}})");
    while (c.read()) {
    }
  });
  LoopVisit v;
  ASSERT_TRUE(v.join(server.url()));
  // Only the message after the unknown kind turns this off, so seeing it proves that the loop read
  // on.
  ASSERT_TRUE(v.wait_for([](const SessionStatus& s) { return !s.sfu_available; }));
  EXPECT_EQ(v.handle.status.get().phase, SessionPhase::InRoom);
}

TEST(RoomLoop, CloseFrameEndsTheVisitWithItsCode) {
  ScriptServer server([&](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(std::string(kJoinedLoop));
    c.close(1011, "falha");
  });
  LoopVisit v;
  // A close frame is a lost connection: the visit reconnects with the close's text as its reason.
  ASSERT_TRUE(v.handle.commands.try_send(command::Join{server.url(), "sala", "", std::nullopt, std::nullopt}));
  // LoopVisit::join is not used here, because it waits for the InRoom phase and the close may end
  // that before it is seen. The manual clock stays put, so the session remains in this state for
  // the next check.
  ASSERT_TRUE(v.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::Reconnecting && s.reconnect; }));
  EXPECT_EQ(v.handle.status.get().reconnect->reason, "websocket fechado pelo servidor (código 1011, motivo falha)");
}

TEST(RoomLoop, DroppingTheHandleSendsLeave) {
  Inbox inbox;
  ScriptServer server([&](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(std::string(kJoinedLoop));
    while (auto m = c.read()) inbox.add(*m);
  });
  LoopVisit v;
  ASSERT_TRUE(v.join(server.url()));
  auto reader = v.handle.status;
  v.handle.commands.reset();
  v.handle.input.reset();
  ASSERT_TRUE(inbox.wait_for("\"type\":\"leave\""));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!reader.closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reader.closed());
  // The last status can still be read after the session has closed.
  EXPECT_EQ(reader.get().log.back(), "saiu da sala");
}

TEST(RoomLoop, KeepalivePingAfterThirtySeconds) {
  Inbox inbox;
  ScriptServer server([&](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(std::string(kJoinedLoop));
    c.send(std::string(kLoopMark));
    while (auto m = c.read()) inbox.add(*m);
  });
  LoopVisit v;
  ASSERT_TRUE(v.join(server.url()));
  // Without this wait the clock could move before the keepalive timer starts, and the 30 s would
  // then end later than the test expects.
  ASSERT_TRUE(v.in_loop());
  v.clock.advance(29s);
  // Real time for a ping sent too early to reach the server; the count below would show it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inbox.count("\"type\":\"ping\""), 0u);
  v.clock.advance(1s);
  ASSERT_TRUE(inbox.wait_for("\"type\":\"ping\""));
}

// The server neither reads (so it answers no Ping) nor writes until released.
struct QuietServer {
  std::atomic<bool> release{false};
  bool ping_first = false;
  // The last member, so it is destroyed first. The destructor body has set release by then, which
  // lets a waiting handler leave its loop.
  ScriptServer server{[this](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(std::string(kJoinedLoop));
    c.send(std::string(kLoopMark));
    // Read when the connection arrives, so a test must set ping_first before it joins.
    if (ping_first) c.ping();
    while (!release) std::this_thread::sleep_for(1ms);
    while (c.read()) {
    }
  }};
  ~QuietServer() { release = true; }
};

TEST(RoomLoop, SilenceUnarmedIsNotedOnceAndTheVisitGoesOn) {
  core::log::Capture capture;
  QuietServer quiet;
  LoopVisit v;
  ASSERT_TRUE(v.join(quiet.server.url()));
  ASSERT_TRUE(v.in_loop());
  v.clock.advance(45s);
  auto until = std::chrono::steady_clock::now() + 10s;
  // The note must be there before the clock moves again, so that the second 45 s is a separate
  // period of silence.
  while (capture.find("nenhum ping/pong recebido").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  // Another full period, in which a note that was not limited to one per connection would appear
  // again.
  v.clock.advance(45s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.find("nenhum ping/pong recebido: detecção de silêncio desligada nesta conexão").size(), 1u);
  EXPECT_EQ(v.handle.status.get().phase, SessionPhase::InRoom);
  quiet.release = true;
}

TEST(RoomLoop, SilenceArmedByAPingEndsTheVisitAfterFortyFiveSeconds) {
  core::log::Capture capture;
  QuietServer quiet;
  quiet.ping_first = true;
  LoopVisit v;
  ASSERT_TRUE(v.join(quiet.server.url()));
  ASSERT_TRUE(v.in_loop());
  auto until = std::chrono::steady_clock::now() + 10s;
  // The detection is armed by the server's ping. The clock may move only once the log confirms
  // that, or the silence would count as unarmed.
  while (capture.find("ping/pong recebido: detecção de silêncio ligada").empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(capture.find("ping/pong recebido: detecção de silêncio ligada").size(), 1u);
  // One second short of the limit the visit must still stand; the single second further down
  // completes the 45 s.
  v.clock.advance(44s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v.handle.status.get().phase, SessionPhase::InRoom);
  v.clock.advance(1s);
  EXPECT_TRUE(v.wait_for([](const SessionStatus& s) {
    return s.phase == SessionPhase::Reconnecting && s.reconnect && s.reconnect->reason == "tempo esgotado: nada recebido do servidor";
  }));
  quiet.release = true;
}

}  // namespace
}  // namespace tavimo::session
