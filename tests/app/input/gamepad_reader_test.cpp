/*
 * Tests for reading gamepads, sending their reports and returning rumble. Most drive a
 * GamepadReaderLoop by hand: the test changes a scripted pad, advances a manual clock with pass()
 * and looks at the batches in the queue. Two tests go further, one through start_gamepad_reader
 * and one along the whole path from a viewer's pad over the injector to a virtual pad bus and
 * back. These wait in polling loops with a deadline, because the other side works in its own time.
 * The recurring rule is that a held input must be followed by one neutral report when forwarding
 * stops or the pad disappears.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/input/gamepad/bus/pad_bus.hpp"
#include "app/input/gamepad/gamepad_reader.hpp"
#include "app/input/gamepad/virtual_pad_host.hpp"
#include "app/input/input_injector.hpp"
#include "core/queue.hpp"
#include "injector_fakes.hpp"
#include "tests/app/capture/fake_display.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using ReaderCM = protocol::ControlMessage;

// Stands in for the pad driver and records motor writes. The mutex covers calls made by a running
// reader; tests that step the loop by hand also touch the maps directly.
class ScriptedPads final : public PadSource {
public:
  std::map<std::uint8_t, PadReading> pads;
  std::map<std::uint8_t, int> reads;
  std::vector<std::tuple<std::uint8_t, std::uint16_t, std::uint16_t>> motors;
  std::mutex mutex;

  std::optional<PadReading> read(std::uint8_t index) override {
    std::lock_guard lock(mutex);
    // Failed reads are counted as well, which lets a test see how often an empty slot is probed.
    ++reads[index];
    auto it = pads.find(index);
    if (it == pads.end()) return std::nullopt;
    return it->second;
  }
  void set_motors(std::uint8_t index, std::uint16_t left, std::uint16_t right) override {
    std::lock_guard lock(mutex);
    motors.emplace_back(index, left, right);
  }
  void set(std::uint8_t index, protocol::GamepadReport report) {
    std::lock_guard lock(mutex);
    auto& p = pads[index];
    // Raises the packet number with each new report, so that a change of state is also visible as
    // a new packet. The first set() for a slot plugs the pad in.
    ++p.packet;
    p.report = report;
  }
};

// Any report that is not neutral would do: it makes the pad count as held, so a zero report is due
// later.
protocol::GamepadReport held_trigger() {
  protocol::GamepadReport r;
  r.left_trigger = 200;
  return r;
}

struct GamepadReaderFixture : ::testing::Test {
  core::ManualClock clock;
  ScriptedPads pads;
  GamepadReaderShared shared;
  bool forwarding = false;
  std::pair<core::Sender<session::RemoteInputBatch>, core::Receiver<session::RemoteInputBatch>> channel =
      core::make_channel<session::RemoteInputBatch>(session::kRemoteInputQueue);
  // Built in SetUp because it needs the other members. It is declared last and therefore destroyed
  // first, before the pads, the shared state and the flag it uses.
  std::optional<GamepadReaderLoop> loop;

  void SetUp() override {
    // The callback reads the fixture's flag at the time of the call, so a test can switch
    // forwarding between two passes.
    loop.emplace(7, session::LoopSender(channel.first, session::LoopWaker{}), pads, shared, [this] { return forwarding; });
  }
  void pass(core::Duration step = 1ms) {
    // The clock moves before the pass, so the step is the time the loop sees as elapsed since the
    // previous one.
    clock.advance(step);
    loop->pass(clock.now());
  }
  // (pad, report) of every message, each alone in its batch.
  std::vector<std::pair<std::uint8_t, protocol::GamepadReport>> sent() {
    std::vector<std::pair<std::uint8_t, protocol::GamepadReport>> out;
    while (auto b = channel.second.try_recv()) {
      EXPECT_EQ(b->stream, 7u);
      EXPECT_EQ(b->events.size(), 1u);
      const auto& g = std::get<ReaderCM::Gamepad>(b->events.at(0).body);
      // The reader leaves the sequence number at 0; numbering happens later, when the session
      // sends.
      EXPECT_EQ(g.seq, 0u);
      out.emplace_back(g.pad, g.report);
    }
    return out;
  }
  // The filler batches hold no events, and sent() would throw on them at events.at(0). Call
  // empty_queue() before sent() after filling.
  void fill_queue() {
    while (channel.first.try_send(session::RemoteInputBatch{{}, 7})) {
    }
  }
  void empty_queue() {
    while (channel.second.try_recv()) {
    }
  }
};

using Sent = std::vector<std::pair<std::uint8_t, protocol::GamepadReport>>;

// A single slot n from 0 to 3 becomes 1 << n, so " 2 " gives 0x04; spaces and a plus sign are
// accepted. Lower-case "none" turns all slots off, and the other texts here fall back to all four,
// 0x0F.
TEST(GamepadReaderSlots, MaskFromTheVariable) {
  const std::pair<std::optional<std::string>, std::uint8_t> cases[] = {
      {" 2 ", 0x04}, {"+1", 0x02}, {"none", 0x00}, {"0", 0x01}, {"4", 0x0F}, {"-1", 0x0F},
      {"256", 0x0F}, {"abc", 0x0F}, {"None", 0x0F}, {"", 0x0F},  {std::nullopt, 0x0F}};
  for (const auto& [value, mask] : cases) EXPECT_EQ(gamepad_slot_mask(value), mask) << value.value_or("(unset)");
}

TEST_F(GamepadReaderFixture, ForwardingDecidesWhatGoesOut) {
  pads.set(0, {});
  pass();
  pass();
  EXPECT_TRUE(sent().empty()) << "forwarding off";
  // Pads are tracked even while nothing is forwarded. The value counts pads and is not a slot
  // mask: the unplug test also expects 1 with only slot 2 in use.
  EXPECT_EQ(shared.connected.load(), 1);
  forwarding = true;
  pass();
  EXPECT_EQ(sent(), (Sent{{0, protocol::GamepadReport{}}})) << "the current state, neutral or not";
  pads.set(0, held_trigger());
  pass();
  // The second pass sees an unchanged pad and must add no message.
  pass();
  EXPECT_EQ(sent(), (Sent{{0, held_trigger()}}));
  forwarding = false;
  pass();
  EXPECT_EQ(sent(), (Sent{{0, protocol::GamepadReport{}}})) << "one zero report for the held trigger";
  forwarding = true;
  pass();
  // The trigger is released while forwarding is still on, so the neutral state has already gone
  // out and switching off owes nothing.
  pads.set(0, {});
  pass();
  (void)sent();
  forwarding = false;
  pass();
  EXPECT_TRUE(sent().empty()) << "an idle pad gets none";
}

TEST_F(GamepadReaderFixture, UnplugWhileHeldSendsOneZeroAndANewPadIsFoundWithinASecond) {
  forwarding = true;
  pads.set(1, held_trigger());
  pass();
  (void)sent();
  // Removing the entry makes read() return nullopt, which is how an unplugged pad looks to the
  // loop. The second pass afterwards must not repeat the zero report.
  pads.pads.erase(1);
  pass();
  pass();
  EXPECT_EQ(sent(), (Sent{{1, protocol::GamepadReport{}}}));
  const int reads = pads.reads[2];
  pass(10ms);
  EXPECT_EQ(pads.reads[2], reads) << "a free slot is probed once a second";
  pads.set(2, held_trigger());
  // Since the first pass the clock has moved 2 + 10 + 500 = 512 ms, too early for another probe of
  // slot 2. The next step brings it to 1012 ms, and the pad is found.
  pass(500ms);
  EXPECT_TRUE(sent().empty());
  pass(500ms);
  EXPECT_EQ(sent(), (Sent{{2, held_trigger()}}));
  EXPECT_EQ(shared.connected.load(), 1);
}

TEST_F(GamepadReaderFixture, RefusedNeutralReportIsOwedUntilAccepted) {
  forwarding = true;
  pads.set(0, held_trigger());
  pass();
  (void)sent();
  fill_queue();
  forwarding = false;
  // Both passes meet the full queue. The neutral report must stay owed, or the trigger would
  // remain pressed on the far side, yet two refusals still lead to just one report.
  pass();
  pass();
  empty_queue();
  pass();
  EXPECT_EQ(sent(), (Sent{{0, protocol::GamepadReport{}}})) << "offered again on the next pass";
  pass();
  EXPECT_TRUE(sent().empty());
  // Full at the end: one more try there.
  forwarding = true;
  pads.set(0, held_trigger());
  pass();
  (void)sent();
  fill_queue();
  forwarding = false;
  pass();  // refused: owed
  empty_queue();
  // No further pass follows, so finish() is the last chance to deliver the owed report.
  loop->finish();
  EXPECT_EQ(sent(), (Sent{{0, protocol::GamepadReport{}}}));
}

TEST_F(GamepadReaderFixture, RumbleFollowsTheMaskAndStopsAtTheEnd) {
  auto source = std::make_shared<ScriptedPads>();
  auto active = std::make_shared<std::atomic<bool>>(false);
  GamepadReaderOptions options;
  // Slot 1 alone is enabled, so the vibration calls for slot 0 and for the out-of-range slot 5
  // must leave no motor entry.
  options.slot_env = [] { return std::optional<std::string>("1"); };
  options.controller_active = active;
  auto [tx, rx] = core::make_channel<session::RemoteInputBatch>(session::kRemoteInputQueue);
  auto reader = start_gamepad_reader(7, session::LoopSender(tx, session::LoopWaker{}), source, options);
  reader->set_pad_vibration(5, 10, 10);
  reader->set_pad_vibration(0, 10, 10);
  reader->set_pad_vibration(1, 2, 255);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!active->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(active->load()) << "controller_active follows the reader";
  // Destroying the reader has to stop the motors and clear the active flag. The recorded motors
  // are read afterwards without the mutex, so the reader must be finished with the source by then.
  reader.reset();
  EXPECT_FALSE(active->load());
  using M = std::tuple<std::uint8_t, std::uint16_t, std::uint16_t>;
  // Eight-bit strengths are widened by 257, which maps 255 exactly to 65535: 2 * 257 = 514.
  EXPECT_EQ(source->motors, (std::vector<M>{{1, 514, 65535}, {1, 0, 0}}));
}

// A viewer's pad through the reader, the injector and the host's worker onto the bus, and the game's
// rumble back onto the viewer's pad.
TEST(GamepadEndToEnd, ReportReachesTheBusAndRumbleComesBack) {
  auto pad_bus = std::make_shared<bus::PadBus>();
  auto [ctl_tx, ctl_rx] = core::make_channel<session::ControllerMessage>(session::kControllerQueue);
  VirtualPadOptions pad_options;
  pad_options.open_bus = [pad_bus] { return bus::VigemBus::open(pad_bus); };
  pad_options.no_driver_env = [] { return std::optional<std::string>(); };
  core::ManualClock clock;
  tavimo::testing::FakeDisplay display;
  auto script = std::make_shared<testing::BackendScript>();
  InputInjector injector(session::MonitorTarget{"screen", 0, 1920, 1080, 0, 0},
                         std::make_unique<testing::RecordingBackend>(script),
                         virtual_pads_allowed(session::LoopSender(ctl_tx, session::LoopWaker{}), pad_options), clock,
                         display);
  const protocol::SessionId viewer{8};
  injector.set_players({protocol::Player{viewer, {false, false, true}}});

  ScriptedPads viewer_pads;
  GamepadReaderShared shared;
  auto [in_tx, in_rx] = core::make_channel<session::RemoteInputBatch>(session::kRemoteInputQueue);
  GamepadReaderLoop loop(7, session::LoopSender(in_tx, session::LoopWaker{}), viewer_pads, shared, [] { return true; });
  protocol::GamepadReport report;
  report.buttons = 0x1001;
  report.right_trigger = 77;
  report.thumb_lx = -12345;
  report.thumb_ry = 32767;
  viewer_pads.set(0, report);
  loop.pass(clock.now());
  auto batch = in_rx.try_recv();
  ASSERT_TRUE(batch);
  std::uint32_t seq = 0;
  for (auto event : batch->events) {
    // The loop runs over copies of the events, so the number is set on the copy that goes to the
    // injector.
    std::get<ReaderCM::Gamepad>(event.body).seq = ++seq;  // the session numbers what it sends
    injector.apply(viewer, capture::kAllowGamepad, event);
  }
  // One deadline of ten seconds is shared by all the waits below, so a stuck step fails the test
  // instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The check for an empty list comes first because the serial at index 0 is read right after it.
  while ((pad_bus->plugged_serials().empty() || !pad_bus->last_report(pad_bus->plugged_serials()[0])) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(pad_bus->plugged_serials().size(), 1u);
  const auto serial = pad_bus->plugged_serials()[0];
  EXPECT_EQ(*pad_bus->last_report(serial), (bus::XusbReport{0x1001, 0, 77, -12345, 0, 0, 32767}));

  // The bus may refuse motor values at first, so the call is repeated until it accepts them.
  while (!pad_bus->set_motors(serial, 10, 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  std::optional<session::ControllerMessage> rumble;
  while (!rumble && std::chrono::steady_clock::now() < until) {
    if (auto m = ctl_rx.try_recv()) rumble = std::move(*m);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(rumble);
  // The rumble must name the viewer whose pad it belongs to, so that it can be returned to the
  // right person.
  EXPECT_EQ(rumble->controller, viewer);
  const auto& r = std::get<ReaderCM::Rumble>(rumble->message.body);
  auto viewer_side = std::make_shared<ScriptedPads>();
  GamepadReader reader(std::make_shared<GamepadReaderShared>(), viewer_side);
  reader.set_pad_vibration(r.pad, r.left, r.right);
  using M = std::tuple<std::uint8_t, std::uint16_t, std::uint16_t>;
  // The strengths travel as 10 and 20 and are widened only at the viewer's pad: 10 * 257 = 2570
  // and 20 * 257 = 5140.
  EXPECT_EQ(viewer_side->motors, (std::vector<M>{{0, 2570, 5140}}));
  injector.release_and_reset();
  // The worker is not joined: it ends once its set is gone and closes the bus.
  while (pad_bus->open_handles() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pad_bus->open_handles(), 0u);
}

}  // namespace
}  // namespace tavimo::input
