/*
 * Checks two rules: which monitor a switch by some steps leads to, and how many capture restarts
 * fit into a minute. The switch tests keep the current target in a TransmitLeg and the monitors in
 * a fake display, and they change either one between calls. The restart test works on a plain
 * queue of times that the check trims and the caller fills.
 */
#include "app/capture/capture_restart.hpp"

#include <gtest/gtest.h>

#include "app/capture/transmit_leg.hpp"
#include "tests/app/capture/fake_display.hpp"

namespace tavimo::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplay;

// Turns the fake's monitors into targets, with the position in the list as index. It reads each
// field without a check, so the monitors used here must have name, size and position set.
std::vector<session::CaptureTarget> listed_monitors(const FakeDisplay& d) {
  std::vector<session::CaptureTarget> out;
  std::uint32_t index = 0;
  for (const auto& m : *d.monitor_list)
    out.push_back(session::MonitorTarget{*m.device_name, index++, *m.width, *m.height, *m.x, *m.y});
  return out;
}

class SwitchMonitorTarget : public ::testing::Test {
protected:
  void SetUp() override {
    display_.monitor_list = std::vector{testing::monitor("A", 0, 0, 1920, 1080), testing::monitor("B", 1920, 0, 1920, 1080),
                                        testing::monitor("C", 3840, 0, 1920, 1080)};
    leg_.capture_target = std::get<session::MonitorTarget>(listed_monitors(display_)[0]);
  }
  // Lists the monitors anew on each call, so a change to display_ counts from the next step on.
  std::expected<session::MonitorTarget, std::string_view> next(std::int8_t step) {
    return monitor_switch_target(&leg_, listed_monitors(display_), display_, step);
  }

  FakeDisplay display_;
  TransmitLeg leg_;
};

TEST_F(SwitchMonitorTarget, StepsWrapAroundTheListedMonitors) {
  // Steps count from A, index 0 of three, and wrap both ways: 4 gives 4 mod 3 = 1, which is B. For
  // -128 the C++ remainder is -2, which has to be brought up to 1, again B.
  const std::pair<std::int8_t, const char*> cases[] = {{1, "B"}, {-1, "C"}, {4, "B"}, {0, "A"}, {-128, "B"}};
  for (auto [step, name] : cases) {
    auto target = next(step);
    ASSERT_TRUE(target) << int(step);
    EXPECT_EQ(target->name, name) << int(step);
  }
}

TEST_F(SwitchMonitorTarget, AnUnpluggedMonitorCountsFromTheFirstAndAReorderByPosition) {
  // Capturing C, which is gone: +1 from the first gives B.
  leg_.capture_target = session::MonitorTarget{"C", 2, 1920, 1080, 3840, 0};
  // D now has C's old index 2 but another position, so it must not pass for C. Stepping from index
  // 2 would wrap round to A instead of giving B.
  display_.monitor_list->pop_back();
  display_.monitor_list->push_back(testing::monitor("D", 0, 1080, 1920, 1080));
  auto from_first = next(1);
  ASSERT_TRUE(from_first);
  EXPECT_EQ(from_first->name, "B");

  // Capturing B (index 1 when chosen); now listed first: +1 gives the one after B, not after index 1.
  leg_.capture_target = session::MonitorTarget{"B", 1, 1920, 1080, 1920, 0};
  // B is now at 0 and A at 1. Going by B's stored index 1, a step of +1 would land on C.
  display_.monitor_list = std::vector{testing::monitor("B", 1920, 0, 1920, 1080), testing::monitor("A", 0, 0, 1920, 1080),
                                      testing::monitor("C", 3840, 0, 1920, 1080)};
  auto after_b = next(1);
  ASSERT_TRUE(after_b);
  EXPECT_EQ(after_b->name, "A");
  EXPECT_EQ(after_b->index, 1u);
}

TEST_F(SwitchMonitorTarget, TheFourRefusals) {
  EXPECT_EQ(monitor_switch_target(nullptr, listed_monitors(display_), display_, 1).error(), "não estou transmitindo");
  // Each obstacle is cleared before the next one is set up, so that every call meets a single
  // reason to refuse.
  leg_.live_change.emplace();
  EXPECT_EQ(next(1).error(), "uma alteração está em andamento");
  leg_.live_change.reset();
  leg_.capture_target = session::WindowTarget{"t", "app", 5, 0};
  EXPECT_EQ(next(1).error(), "a fonte atual não é um monitor");
  leg_.capture_target = std::get<session::MonitorTarget>(listed_monitors(display_)[0]);
  display_.monitor_list->resize(1);
  EXPECT_EQ(next(1).error(), "só há um monitor");
}

TEST(CaptureRestartBudget, ThreeRestartsAMinute) {
  std::deque<core::Instant> restarts;
  const core::Instant t0{};
  // Four failures in 50 s: the fourth finds the budget spent.
  for (auto at : {0s, 15s, 30s}) {
    // The check only drops old entries and counts the rest. Recording a restart is left to the
    // caller, as the next line does.
    EXPECT_FALSE(restart_budget_spent(restarts, t0 + at));
    restarts.push_back(t0 + at);
  }
  EXPECT_TRUE(restart_budget_spent(restarts, t0 + 50s));
  EXPECT_TRUE(restart_budget_spent(restarts, t0 + 59999ms));  // 59 whole seconds: still on record
  EXPECT_FALSE(restart_budget_spent(restarts, t0 + 60s));     // the first is forgotten: two remain
  EXPECT_EQ(restarts.size(), 2u);
}

}  // namespace
}  // namespace tavimo::capture
