// The drivers against the real session thread (with recording sides) and a scripted room server on
// loopback. The session and the driver share one manual clock; before each of the driver's sleeps the
// test waits (real time, bounded) until the session reached the state the next step needs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/headless.hpp"
#include "fake_sides.hpp"
#include "script_server.hpp"
#include "tests/support/file_text.hpp"

namespace tavimo::app {
namespace {

using namespace std::chrono_literals;
using session::SessionPhase;
using session::SessionStatus;
using session::testing::Journal;
using session::testing::ScriptConnection;
using session::testing::ScriptServer;

// Shared between the server's handler, which adds, and the test body, which waits and reads, so
// messages is only touched under the mutex.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;

  // The inner scope releases the mutex before the notify, so a woken waiter can take it at once.
  void add(std::string m) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
    }
    changed.notify_all();
  }
  // Looks at the whole list, so a message that came before the call counts too. Returns false once
  // the limit, counted in real time, passes without a match.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return std::ranges::any_of(messages, [&](const auto& m) { return m.find(needle) != std::string::npos; });
    });
  }
  // Hands out copies in arrival order, usable after the lock is gone. The result is empty when
  // nothing matches, and a caller's at(0) then throws.
  std::vector<std::string> with(const std::string& needle) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.find(needle) != std::string::npos) out.push_back(m);
    return out;
  }
};

// A room server that answers the join with `joined`, then `after` messages, and records what it reads.
ScriptServer room_server(Inbox& inbox, std::string joined, std::vector<std::string> after = {}) {
  // The inbox is captured by reference and must outlive the server, which is why the tests declare
  // it first. The replies are copied into the handler.
  return ScriptServer([&inbox, joined, after](ScriptConnection& c) {
    auto join = c.read();
    // A connection that ends before its first message is neither recorded nor answered.
    if (!join) return;
    inbox.add(*join);
    c.send(joined);
    for (const auto& m : after) c.send(m);
    while (auto m = c.read()) inbox.add(*m);
  });
}

// The session thread may still read its clock a moment after the driver let go of it: clocks stay.
core::ManualClock& lasting_clock() {
  // A deque keeps references to its elements valid when emplace_back grows it, which a vector
  // would not. Nothing is ever removed, so a late read by a session thread still finds its clock.
  static std::mutex mutex;
  static std::deque<core::ManualClock> clocks;
  std::lock_guard lock(mutex);
  return clocks.emplace_back();
}

// One driver run against a real session. deps() wires the driver to this object by pointer, so it
// must stay in place until the run has returned.
struct LiveRun {
  core::ManualClock& clock = lasting_clock();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  session::StatusReader status;
  bool started = false;
  // What the session must have reached before the driver's clock moves on for the n-th time (from 0).
  std::function<bool(const SessionStatus&, int n)> ready = [](const SessionStatus&, int) { return true; };
  // Number of driver sleeps already let through. It is the n that ready receives, so the first
  // sleep sees 0.
  int sleeps = 0;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();

  ~LiveRun() {
    // The session thread may still be closing when the driver returns, so this waits for the
    // closed status, for at most 10 s. A run that never started a session has nothing to wait for.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (started && !status.closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::fclose(out);
    std::fclose(err);
  }

  HeadlessDeps deps() {
    HeadlessDeps d;
    d.clock = &clock;
    d.out = out;
    d.err = err;
    // Answers from this lambda alone and not from the process environment, so switches set on the
    // machine can't change a test. Just the auto-grant switch is on.
    d.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TAVIMO_TEST_AUTO_GRANT") return "1";
      return std::nullopt;
    };
    // Waits first and advances afterwards: the session has to reach the wanted state at the old
    // time. After 5 s of real time the step goes ahead anyway, so a stuck session shows as a
    // failed expectation and not as a hang.
    d.sleep = [this](core::Duration step) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!ready(status.get(), sleeps) && std::chrono::steady_clock::now() < until) {
        // ready may also look at the journal, which can change without a new status version. The
        // 10 ms bound has it asked again in that case.
        status.wait_newer(status.version(), std::chrono::steady_clock::now() + 10ms);
      }
      ++sleeps;
      clock.advance(step);
    };
    d.start_session = [this] {
      session::SessionStart start;
      start.clock = &clock;
      // The side gets its own share of the journal, so what it records stays valid whichever of
      // the two ends first.
      start.make_transmit_side = [j = journal](session::TransmitHost& host) {
        return std::make_unique<session::testing::FakeTransmitSide>(host, j);
      };
      start.make_reception = [j = journal](session::WatchHost& host) {
        return std::make_unique<session::testing::FakeReception>(host, j);
      };
      auto handle = session::start_session(std::move(start));
      // The handle goes to the driver. This copy of the reader lets the sleeps and the destructor
      // go on following the session.
      status = handle.status;
      started = true;
      return handle;
    };
    d.capture_targets = [] {
      return std::vector<session::CaptureTarget>{session::MonitorTarget{"Tela 1", 0, 1280, 720, 0, 0}};
    };
    return d;
  }
  std::string out_text() { return tavimo::testing::read_stream(out); }
  std::string err_text() { return tavimo::testing::read_stream(err); }
};

constexpr std::string_view kJoinedAlone =
    R"({"type":"joined","room_id":"demo","session_id":4,"name":"Ana","streams":[],"members":[{"session":4,"name":"Ana"}]})";
// Only session 7 is in the stream list. Caio (8) is a member without a stream, and the own session
// is 4, so a watch can only go to 7.
constexpr std::string_view kJoinedWithBia =
    R"({"type":"joined","room_id":"demo","session_id":4,"name":"Ana","streams":[7],)"
    R"("members":[{"session":4,"name":"Ana"},{"session":7,"name":"Bia"},{"session":8,"name":"Caio"}]})";

TEST(HeadlessLive, ViewerInAnEmptyRoom) {
  Inbox inbox;
  auto server = room_server(inbox, std::string(kJoinedAlone));
  LiveRun run;
  run.ready = [](const SessionStatus& s, int) { return s.phase == SessionPhase::InRoom; };
  auto deps = run.deps();
  run_headless_viewer({server.url(), "demo", std::nullopt, 5, "Ana", false, false, false}, deps);
  EXPECT_EQ(run.err_text(), "ninguém transmitindo na sala\n");
  EXPECT_NE(run.out_text().find("resumo: nada assistido\n"), std::string::npos);
  // The leave crosses a real socket and may arrive after the driver has returned, so it is awaited
  // and not just looked up.
  EXPECT_TRUE(inbox.wait_for("\"type\":\"leave\""));
  EXPECT_NE(inbox.with("\"type\":\"join\"").at(0).find("\"name\":\"Ana\""), std::string::npos);
}

TEST(HeadlessLive, ViewerWhoseJoinFailsAtOnce) {
  LiveRun run;
  // The failed visit has posted its error and ended (idle) before the run moves on.
  run.ready = [](const SessionStatus& s, int) { return s.lines_posted > 0 && s.phase == SessionPhase::Idle; };
  auto deps = run.deps();
  EXPECT_EQ(run_headless_viewer({"ws://127.0.0.1:1/ws", "demo", std::nullopt, 5, std::nullopt, false, false, false}, deps),
            1);
  EXPECT_EQ(run.err_text(), "não entrou na sala\n");
  const auto out = run.out_text();
  EXPECT_TRUE(out.starts_with("erro: ")) << out;
  EXPECT_EQ(out.find("resumo:"), std::string::npos);
  EXPECT_LT(run.clock.now() - core::Instant{}, 1s) << "no wait for the join allowance once the join failed";
}

TEST(HeadlessLive, ViewerWatchesTheFirstStream) {
  Inbox inbox;
  auto server = room_server(inbox, std::string(kJoinedWithBia));
  LiveRun run;
  // The first sleep comes before the driver has asked to watch, so the journal entry is demanded
  // from the second sleep on. Asking for it at n == 0 would use up the 5 s bound.
  run.ready = [&run](const SessionStatus& s, int n) {
    return s.phase == SessionPhase::InRoom && (n == 0 || run.journal->has("start_watching 7"));
  };
  auto deps = run.deps();
  run_headless_viewer({server.url(), "demo", std::nullopt, 2, std::nullopt, false, false, false}, deps);
  EXPECT_TRUE(run.journal->has("start_watching 7")) << ::testing::PrintToString(run.journal->snapshot()) << run.out_text();
  EXPECT_EQ(run.err_text(), "");
  // Watch at 0.2 s, two seconds of run, half a second after leave.
  EXPECT_EQ(run.clock.now() - core::Instant{}, 2700ms);
}

TEST(HeadlessLive, PublisherTransmitsTheMonitor) {
  Inbox inbox;
  auto server = room_server(inbox, std::string(kJoinedWithBia));
  LiveRun run;
  // As with the viewer, the transmission can only be expected from the second sleep on, once the
  // driver has seen the room and sent its request.
  run.ready = [&run](const SessionStatus& s, int n) {
    return s.phase == SessionPhase::InRoom && (n == 0 || run.journal->has("start_transmission"));
  };
  auto deps = run.deps();
  PublisherArgs args;
  args.server = server.url();
  args.room = "demo";
  args.seconds = 0;
  run_headless_publisher(args, deps);
  EXPECT_TRUE(run.journal->has("start_transmission"));
  EXPECT_EQ(run.err_text(), "");
  const auto out = run.out_text();
  EXPECT_NE(out.find("na sala como Ana (4)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("resumo: rota=None conectado=false"), std::string::npos) << out;
  // Bia and Caio are in the room but neither watches this stream, so being a member does not count
  // as a viewer.
  EXPECT_NE(out.find("espectadores: 0\n"), std::string::npos) << out;
  EXPECT_TRUE(inbox.wait_for("\"type\":\"leave\""));
  // The run time counts from the start.
  EXPECT_EQ(run.clock.now() - core::Instant{}, 15s + 500ms);
}

}  // namespace
}  // namespace tavimo::app
