/*
 * Runs a real session on its own thread, with fake transmit and watch sides, and checks what comes
 * out of it. A test drives it through the handle's command queue and reads results from two
 * places: the shared status, and a journal in which the fakes note calls and releases in order.
 * The work happens on another thread, so tests first wait for a status version or a journal entry
 * and then assert. Dropping the handle's two senders is what ends the session.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/session/session.hpp"
#include "core/log.hpp"
#include "fake_sides.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeReception;
using testing::FakeTransmitSide;
using testing::Journal;

struct Started {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  SessionHandle handle;

  Started() {
    SessionStart start;
    start.repaint_now = testing::marked_notifier(journal, "repaint_now");
    start.repaint_soon = testing::marked_notifier(journal, "repaint_soon");
    // The factories copy the journal pointer, so the fakes can still write their release entries
    // during teardown.
    start.make_transmit_side = [j = journal](TransmitHost& host) { return std::make_unique<FakeTransmitSide>(host, j); };
    start.make_reception = [j = journal](WatchHost& host) { return std::make_unique<FakeReception>(host, j); };
    handle = start_session(std::move(start));
  }

  // Waits (a few seconds at most) until the status moved past `seen` and `done` holds.
  template <class F>
  bool wait_for(F done) {
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      // The version is read before `done` runs: an update landing between the check and the wait
      // is then already newer than `v` and is not slept through. The 20 ms slices re-check
      // conditions that change without a status update.
      auto v = handle.status.version();
      if (done()) return true;
      if (!handle.status.wait_newer(v, std::min(until, std::chrono::steady_clock::now() + 20ms)) &&
          std::chrono::steady_clock::now() >= until)
        return done();
    }
  }
  bool wait_for_entry(const std::string& entry) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (journal->has(entry)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

TEST(SessionThread, PublishesTheIdleLimitAtStart) {
  Started s;
  // A fresh cell has version 0 and an update adds 2, so 2 means the first publication has
  // happened.
  ASSERT_TRUE(s.wait_for([&] { return s.handle.status.version() >= 2; }));
  auto status = s.handle.status.get();
  EXPECT_EQ(status.control_idle_limit, 600s);
  EXPECT_EQ(status.phase, SessionPhase::Idle);
}

TEST(SessionThread, DroppingTheHandleEndsTheSessionInTeardownOrder) {
  Started s;
  auto reader = s.handle.status;
  ASSERT_TRUE(s.wait_for([&] { return reader.version() >= 2; }));
  s.handle.commands.reset();
  s.handle.input.reset();
  ASSERT_TRUE(s.wait_for_entry("reception released, status closed"));
  EXPECT_TRUE(reader.closed());
  // Closing sets the low bit, so a closed cell has an odd version.
  EXPECT_EQ(reader.version() % 2, 1u);
  auto entries = s.journal->snapshot();
  // leave_room first (stop the transmission, stop every watch), then the release: status writer,
  // repaint_now, repaint_soon, the transmission, the watch legs.
  std::vector<std::string> expected = {"stop_transmission unpublish", "stop_all_watching",
                                       "repaint_now released",          "repaint_soon released",
                                       "transmit released, status closed", "reception released, status closed"};
  EXPECT_EQ(entries, expected);
}

TEST(SessionThread, CommandsOutsideARoom) {
  core::log::Capture capture;
  Started s;
  ASSERT_TRUE(s.wait_for([&] { return s.handle.status.version() >= 2; }));
  ASSERT_TRUE(s.handle.commands.try_send(command::Watch{7, false}));
  ASSERT_TRUE(s.handle.commands.try_send(command::SetClipSettings{"/tmp/clips", 45}));
  ASSERT_TRUE(s.handle.commands.try_send(command::Leave{}));
  ASSERT_TRUE(s.handle.commands.try_send(command::StartTransmission{}));
  ASSERT_TRUE(s.wait_for([&] { return s.handle.status.get().lines_posted >= 2; }));
  auto status = s.handle.status.get();
  // Two of the four commands post a line. Leaving shows up in the captured log instead.
  EXPECT_EQ(status.log, (std::deque<std::string>{"entre numa sala primeiro", "entre numa sala primeiro"}));
  EXPECT_EQ(capture.find("saiu da sala a pedido do usuário").size(), 1u);
  EXPECT_FALSE(s.journal->has("start_transmission"));
}

TEST(SessionThread, AFailedVisitShowsAnErrorLineAndLeaves) {
  Started s;
  ASSERT_TRUE(s.wait_for([&] { return s.handle.status.version() >= 2; }));
  // Nothing is expected to listen on loopback port 1, so the connection attempt itself fails.
  ASSERT_TRUE(s.handle.commands.try_send(command::Join{"ws://127.0.0.1:1", "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(s.wait_for([&] { return s.handle.status.get().lines_posted >= 1; }));
  auto status = s.handle.status.get();
  ASSERT_EQ(status.log.size(), 1u);
  EXPECT_TRUE(status.log.front().starts_with("erro: conexão: ")) << status.log.front();
  EXPECT_EQ(status.phase, SessionPhase::Idle);
}

}  // namespace
}  // namespace tavimo::session
