/*
 * Drives a virtual pad set against an in-process bus and checks both directions of traffic.
 * Reports enter through submit, a worker thread applies them to the bus, and refusals or rumble
 * return through the controller channel, which messages() drains. The fixture replaces the
 * worker's sleep with a gate, so a test can park the worker, queue more work, release it and see
 * how the batch was merged. Because the worker runs on its own thread, outcomes are polled with
 * soon(). The provider test needs no fixture and covers the switch that disables the driver.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/input/gamepad/bus/pad_bus.hpp"
#include "app/input/gamepad/virtual_pad_host.hpp"
#include "core/queue.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using PadCM = protocol::ControlMessage;

// Polls every 2 ms for up to 10 s, then asks once more for the result. The condition therefore
// runs at least twice even when it holds at once, so one with side effects must stay true when
// repeated. Conditions that drain messages append to a vector outside the lambda for this reason.
bool soon(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return done();
}

// Derives three fields from one number, so a mixed-up report shows: 20 gives buttons 20, left
// trigger 20 and thumb_lx -20. The trigger keeps the low eight bits, so it matches the buttons up
// to 255.
protocol::GamepadReport pad_report(std::uint16_t buttons) {
  protocol::GamepadReport r;
  r.buttons = buttons;
  r.left_trigger = static_cast<std::uint8_t>(buttons);
  r.thumb_lx = static_cast<std::int16_t>(-buttons);
  return r;
}

// A pad set over the in-process bus; the worker's sleeps can hold it busy while the test queues more.
struct VirtualPadsFixture : ::testing::Test {
  std::shared_ptr<bus::PadBus> pad_bus = std::make_shared<bus::PadBus>();
  std::pair<core::Sender<session::ControllerMessage>, core::Receiver<session::ControllerMessage>> channel =
      core::make_channel<session::ControllerMessage>(session::kControllerQueue);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  // Both flags are guarded by gate_mutex. The test sets hold to request a stop; the worker sets
  // held to say it has arrived.
  bool hold = false, held = false;
  std::function<void()> on_sleep;
  std::shared_ptr<VirtualPadSet> set;

  void SetUp() override {
    VirtualPadOptions options;
    options.open_bus = [b = pad_bus] { return bus::VigemBus::open(b); };
    // Takes no real time unless hold is set. on_sleep runs first and outside the lock, so what it
    // changes on the bus is in place before wait_held() can return.
    options.sleep = [this](core::Duration) {
      if (on_sleep) on_sleep();
      std::unique_lock lock(gate_mutex);
      held = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return !hold; });
      held = false;
    };
    auto started = start_virtual_pads(session::LoopSender(channel.first, session::LoopWaker{}), options);
    ASSERT_TRUE(started);
    set = *started;
  }
  // The gate opens before the set is dropped, because a parked worker could not go on to close its
  // bus handle. The wait for zero handles comes before the fixture's members die, since the sleep
  // closure uses them through this.
  void TearDown() override {
    release();
    set.reset();
    EXPECT_TRUE(soon([&] { return pad_bus->open_handles() == 0; }));
  }
  // The next sleep of the worker (its report retry) waits for release().
  void hold_next_sleep() {
    std::lock_guard lock(gate_mutex);
    hold = true;
  }
  void wait_held() {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return held; }));
  }
  void release() {
    {
      std::lock_guard lock(gate_mutex);
      hold = false;
    }
    gate_cv.notify_all();
  }
  std::vector<PadCM> messages() {
    std::vector<PadCM> out;
    while (auto m = channel.second.try_recv()) out.push_back(m->message);
    return out;
  }
  // Holds the worker in the retry of a first report for (viewer 99, pad 0).
  void busy_worker() {
    // The refused submission sends the worker into its retry sleep, where on_sleep restores the
    // bus, so the retry after release() succeeds. The hold has to be set before submit, or the
    // worker could pass the sleep before it is asked to stop.
    bus::PadBusSwitches s;
    s.submissions_gone = true;
    pad_bus->set_switches(s);
    on_sleep = [this] { pad_bus->set_switches({}); };
    hold_next_sleep();
    set->submit(protocol::SessionId{99}, 0, pad_report(1));
    wait_held();
  }
};

TEST_F(VirtualPadsFixture, ReportsQueuedWhileBusyBecomeOneSubmission) {
  busy_worker();
  // Read while the worker is parked, so it is a stable baseline. Reports 1 to 20 then pile up, and
  // of these just the last should reach the bus.
  const std::size_t submissions = pad_bus->requests(bus::kIoctlSubmitReport);
  for (std::uint16_t i = 1; i <= 20; ++i) set->submit(protocol::SessionId{99}, 0, pad_report(i));
  release();
  ASSERT_TRUE(soon([&] { return set->plugged_count() == 1; }));
  const auto serial = pad_bus->plugged_serials().at(0);
  const auto want = pad_report(20);
  ASSERT_TRUE(soon([&] {
    auto r = pad_bus->last_report(serial);
    return r && r->buttons == want.buttons;
  }));
  EXPECT_EQ(pad_bus->requests(bus::kIoctlSubmitReport), submissions + 2) << "the retry, then one for the batch";
  EXPECT_EQ(*pad_bus->last_report(serial),
            (bus::XusbReport{want.buttons, want.left_trigger, 0, want.thumb_lx, 0, 0, 0}));
}

TEST_F(VirtualPadsFixture, RefusedReportIsRetriedOnceAndApplied) {
  busy_worker();
  release();
  ASSERT_TRUE(soon([&] { return set->plugged_count() == 1; }));
  const auto serial = pad_bus->plugged_serials().at(0);
  EXPECT_TRUE(soon([&] { return pad_bus->last_report(serial).has_value(); }));
  EXPECT_EQ(pad_bus->last_report(serial)->buttons, 1);
}

TEST_F(VirtualPadsFixture, PadFourIsIgnoredAndAFullHostSaysNoSlotOnce) {
  for (unsigned i = 0; i < 4; ++i) pad_bus->set_physical_pad(i, true);
  set->submit(protocol::SessionId{5}, 4, pad_report(1));
  set->submit(protocol::SessionId{5}, 0, pad_report(1));
  std::vector<PadCM> got;
  ASSERT_TRUE(soon([&] {
    auto m = messages();
    got.insert(got.end(), m.begin(), m.end());
    return !got.empty();
  }));
  // Neither further report may add a message. They are queued ahead of the report with buttons 4,
  // so once that one is plugged into the freed slot, a second NoSlot would already be waiting in
  // the channel.
  set->submit(protocol::SessionId{5}, 0, pad_report(2));
  set->submit(protocol::SessionId{5}, 0, pad_report(3));
  set->release_viewer(protocol::SessionId{5});
  pad_bus->set_physical_pad(3, false);
  set->submit(protocol::SessionId{5}, 0, pad_report(4));
  ASSERT_TRUE(soon([&] { return set->plugged_count() == 1; }));
  auto rest = messages();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, std::vector<PadCM>{PadCM{PadCM::GamepadUnavailable{protocol::GamepadUnavailableReason::NoSlot}}});
  EXPECT_EQ(pad_bus->plugged_serials().size(), 1u) << "pad 4 plugged nothing";
}

TEST_F(VirtualPadsFixture, ReleaseInABatchDiscardsEarlierReportsOnly) {
  busy_worker();
  // These three calls wait behind the parked worker. The release cancels pad 1, which stood before
  // it, but not pad 2; with (99, 0) from busy_worker() that makes two pads.
  set->submit(protocol::SessionId{5}, 1, pad_report(1));
  set->release_viewer(protocol::SessionId{5});
  set->submit(protocol::SessionId{5}, 2, pad_report(2));
  release();
  ASSERT_TRUE(soon([&] { return set->plugged_count() == 2; }));
  std::this_thread::sleep_for(20ms);  // the worker has nothing more queued
  EXPECT_EQ(pad_bus->plugged_serials().size(), 2u) << "(99, 0) and (5, 2); (5, 1) was released";
}

TEST_F(VirtualPadsFixture, RumbleGoesBackOnlyWhenTheMotorsChange) {
  set->submit(protocol::SessionId{5}, 2, pad_report(1));
  ASSERT_TRUE(soon([&] { return set->plugged_count() == 1; }));
  const auto serial = pad_bus->plugged_serials().at(0);
  std::vector<PadCM> got;
  auto collect = [&](std::size_t n) {
    return soon([&] {
      auto m = messages();
      got.insert(got.end(), m.begin(), m.end());
      return got.size() >= n;
    });
  };
  // soon() calls this again after success, so the same pair is already set twice here and must
  // still yield one message.
  ASSERT_TRUE(soon([&] { return pad_bus->set_motors(serial, 10, 20); }));
  ASSERT_TRUE(collect(1));
  for (int i = 0; i < 3; ++i) pad_bus->set_motors(serial, 10, 20);
  // Acts as an end marker: a message sent for one of the repeats would arrive before it and break
  // the exact comparison below.
  pad_bus->set_motors(serial, 0, 0);
  ASSERT_TRUE(collect(2));
  EXPECT_EQ(got, (std::vector<PadCM>{PadCM{PadCM::Rumble{2, 10, 20}}, PadCM{PadCM::Rumble{2, 0, 0}}}));
}

TEST_F(VirtualPadsFixture, DroppingTheLastSetUnplugsAndClosesTheBus) {
  set->submit(protocol::SessionId{5}, 0, pad_report(1));
  set->submit(protocol::SessionId{6}, 1, pad_report(1));
  ASSERT_TRUE(soon([&] { return set->plugged_count() == 2; }));
  set.reset();
  EXPECT_TRUE(soon([&] { return pad_bus->plugged_serials().empty() && pad_bus->open_handles() == 0; }));
}

// Both provider calls end in DriverMissing, so the opened counter tells them apart: "1" answers
// without trying the bus, while " 1" is not the switch, so the bus is tried once and BusNotFound
// becomes the same kind.
TEST(VirtualPadsProvider, NoDriverSwitchIsExactlyOne) {
  EXPECT_TRUE(gamepad_no_driver_switch("1"));
  for (const char* v : {"true", " 1", "1 ", ""}) EXPECT_FALSE(gamepad_no_driver_switch(std::string(v))) << v;
  EXPECT_FALSE(gamepad_no_driver_switch(std::nullopt));
  int opened = 0;
  VirtualPadOptions options;
  options.open_bus = [&] {
    ++opened;
    return std::expected<bus::VigemBus, bus::VigemError>(std::unexpected(bus::VigemError{bus::VigemError::BusNotFound}));
  };
  options.no_driver_env = [] { return std::optional<std::string>("1"); };
  auto [tx, rx] = core::make_channel<session::ControllerMessage>(session::kControllerQueue);
  auto provider = virtual_pads_allowed(session::LoopSender(tx, session::LoopWaker{}), options);
  auto r = provider();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, capture::PadError::Kind::DriverMissing);
  EXPECT_EQ(opened, 0);
  options.no_driver_env = [] { return std::optional<std::string>(" 1"); };
  auto missing_bus = virtual_pads_allowed(session::LoopSender(tx, session::LoopWaker{}), options)();
  ASSERT_FALSE(missing_bus);
  EXPECT_EQ(missing_bus.error().kind, capture::PadError::Kind::DriverMissing) << "the bus is not there";
  EXPECT_EQ(opened, 1);
  EXPECT_EQ((VirtualPadError{VirtualPadError::Kind::Failed, "bus version mismatch"}.display()),
            "controle virtual indisponível: bus version mismatch");
}

}  // namespace
}  // namespace tavimo::input
