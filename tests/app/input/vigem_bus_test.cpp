/*
 * Exercises the gamepad client calls against PadBus, a bus in memory that records requests and can
 * be told to misbehave. A VigemBus is opened over it, a VigemTarget is created from the bus, and
 * plugging the target in gives it a serial that the other calls need. Rumble comes back through
 * XusbNotification, which issues a request and reads its reply later. Besides results and errors,
 * the tests count requests and open handles, to show when a call must not reach the bus and that
 * dropped objects leave nothing behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/input/gamepad/bus/pad_bus.hpp"
#include "app/input/gamepad/bus/uinput_bus.hpp"
#include "app/input/gamepad/bus/vigem_client.hpp"

namespace tavimo::input::bus {
namespace {

using VigemBytes = std::vector<std::uint8_t>;

// The reply of a notification that did not fail (nothing while still pending).
std::optional<XusbRumble> vigem_reply(const std::expected<std::optional<XusbRumble>, VigemError>& r) {
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::nullopt;
}

// A bus and an open connection to it.
struct VigemFixture {
  // Declared before bus because members are initialised in order of declaration and opening the
  // bus needs it.
  std::shared_ptr<PadBus> pad_bus = std::make_shared<PadBus>();
  VigemBus bus = open_bus(pad_bus);

  static VigemBus open_bus(const std::shared_ptr<PadBus>& pad_bus) {
    auto opened = VigemBus::open(pad_bus);
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }
  VigemTarget target() {
    auto t = VigemTarget::create(bus);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  // Plugging in takes the lowest free serial, so the first target of a fresh fixture gets 1 and
  // the next one 2.
  VigemTarget plugged() {
    auto t = target();
    EXPECT_TRUE(vigem_plugin(t).has_value());
    return t;
  }
};

// ---- the bytes of every request ----

TEST(VigemBusGolden, EveryRequestByteForByte) {
  // Uneven bytes and extreme values make a wrong byte order or sign visible: 0xA1B2 must go out as
  // B2 A1, -2 as FE FF and -32768 as 00 80.
  const XusbReport full{0xA1B2, 0x11, 0x22, -2, 0x0304, -32768, 32767};
  struct Case {
    const char* name;
    std::uint32_t code;
    std::function<void(VigemFixture&, VigemTarget&)> run;
    VigemBytes bytes;
  };
  // The first two rows run nothing, since building the fixture and its target has already sent
  // those requests. In the plug in block, 16 is the size, 1 the serial, and the last four bytes
  // are 0x045E and 0x028E, low byte first.
  const std::vector<Case> cases = {
      {"version check", kIoctlCheckVersion, [](VigemFixture&, VigemTarget&) {},
       {8, 0, 0, 0, 1, 0, 0, 0}},
      {"plug in", kIoctlPlugin, [](VigemFixture&, VigemTarget&) {},
       {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}},
      {"unplug", kIoctlUnplug, [](VigemFixture&, VigemTarget& t) { ASSERT_TRUE(vigem_unplug(t)); },
       {8, 0, 0, 0, 1, 0, 0, 0}},
      {"wait ready", kIoctlWaitReady, [](VigemFixture&, VigemTarget& t) { ASSERT_TRUE(vigem_wait_ready(t)); },
       {8, 0, 0, 0, 1, 0, 0, 0}},
      {"submit", kIoctlSubmitReport,
       [&](VigemFixture&, VigemTarget& t) { ASSERT_TRUE(vigem_submit_report(t, full)); },
       {20, 0, 0, 0, 1, 0, 0, 0, 0xB2, 0xA1, 0x11, 0x22, 0xFE, 0xFF, 0x04, 0x03, 0x00, 0x80, 0xFF, 0x7F}},
      {"user index", kIoctlUserIndex, [](VigemFixture&, VigemTarget& t) { ASSERT_TRUE(vigem_user_index(t)); },
       {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"notification", kIoctlNotification,
       [](VigemFixture&, VigemTarget& t) {
         auto n = XusbNotification::create(t);
         ASSERT_TRUE(n);
         n->request();
       },
       {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VigemFixture f;
    auto t = f.plugged();
    EXPECT_EQ(t.serial(), 1u);
    c.run(f, t);
    // Requests are looked up by code, so those sent while setting up do not hide the one under
    // test.
    EXPECT_EQ(f.pad_bus->last_input(c.code), c.bytes);
  }
  VigemFixture f;
  auto t = f.plugged();
  ASSERT_TRUE(vigem_submit_report(t, full));
  EXPECT_EQ(f.pad_bus->last_report(1), full);
}

// Win32 and BusAccessFailed carry a system error code and print it after the text; the other kinds
// print the text alone.
TEST(VigemBusGolden, ErrorTexts) {
  const std::vector<std::pair<VigemError, std::string>> cases = {
      {{VigemError::Win32, 87}, "win error: 87"},
      {{VigemError::BusNotFound}, "bus not found"},
      {{VigemError::BusAccessFailed, 5}, "bus access failed: 5"},
      {{VigemError::BusVersionMismatch}, "bus version mismatch"},
      {{VigemError::NoFreeSlot}, "no free slot"},
      {{VigemError::AlreadyConnected}, "already connected"},
      {{VigemError::NotPluggedIn}, "not plugged in"},
      {{VigemError::TargetNotReady}, "target not ready"},
      {{VigemError::UserIndexOutOfRange}, "user index out of range"},
      {{VigemError::OperationAborted}, "operation aborted"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  EXPECT_EQ(static_cast<std::uint32_t>(VigemError::OperationAborted), 9u);
}

// ---- opening the bus ----

TEST(VigemBusOpen, NoDeviceIsBusNotFound) {
  auto bus = std::make_shared<PadBus>(std::vector<PadBusInterface>{});
  auto opened = VigemBus::open(bus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "bus not found");
}

TEST(VigemBusOpen, WithoutUinputTheProgramSeesNoBus) {
  auto opened = VigemBus::open(device_layer_for("/nonexistent/uinput"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, VigemError::BusNotFound);
  // Opening without arguments uses the real node, so its result is predictable only where this
  // user cannot write to it. Elsewhere this half is skipped.
  if (::access(kUinputNode, W_OK) != 0) {
    auto program = VigemBus::open();
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().text(), "bus not found");
  }
}

TEST(VigemBusOpen, FailedVersionCheckLeavesNoHandle) {
  auto pad_bus = std::make_shared<PadBus>();
  pad_bus->set_switches({.version_check_fails = true});
  auto opened = VigemBus::open(pad_bus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "bus version mismatch");
  EXPECT_EQ(pad_bus->requests(kIoctlCheckVersion), 1u);
  // The version check comes after the device was opened, so a failure at that point has to close
  // it again.
  EXPECT_EQ(pad_bus->open_handles(), 0u);
}

TEST(VigemBusOpen, LaterInterfaceWinsAndLastFailureIsReported) {
  struct Case {
    const char* name;
    std::vector<PadBusInterface> interfaces;
    bool opens;
    VigemError error;
  };
  // The first number of an interface is the error for reading its detail, the second the error for
  // opening it; zero means success. A failed detail is reported as Win32 and a failed open as
  // BusAccessFailed, with the code of the last interface tried: 5 and then 32 gives 32.
  const std::vector<Case> cases = {
      {"first refuses to open", {{0, 5}, {}}, true, {}},
      {"first has no detail", {{1168, 0}, {}}, true, {}},
      {"all refuse", {{0, 5}, {0, 32}}, false, {VigemError::BusAccessFailed, 32}},
      {"last has no detail", {{0, 5}, {1168, 0}}, false, {VigemError::Win32, 1168}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pad_bus = std::make_shared<PadBus>(c.interfaces);
    {
      auto opened = VigemBus::open(pad_bus);
      ASSERT_EQ(opened.has_value(), c.opens);
      if (!c.opens) {
        EXPECT_EQ(opened.error(), c.error);
      }
      // An open bus holds one handle and a failed one none. The check after the block shows that
      // dropping the bus gives it back.
      EXPECT_EQ(pad_bus->open_handles(), c.opens ? 1u : 0u);
    }
    EXPECT_EQ(pad_bus->open_handles(), 0u);
  }
}

// ---- targets ----

TEST(VigemBusTarget, PluggingTwiceSendsNothing) {
  // The refusal comes from the target itself, so the count stays at the one request of the first
  // plug in.
  VigemFixture f;
  auto t = f.plugged();
  auto again = vigem_plugin(t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, VigemError::AlreadyConnected);
  EXPECT_EQ(f.pad_bus->requests(kIoctlPlugin), 1u);
}

TEST(VigemBusTarget, UnpluggedTargetReachesNoBus) {
  // An unplugged target has serial 0 and its calls end before the bus is reached, which the
  // unchanged request count proves. Unplugging must bring a target back to this same state.
  VigemFixture f;
  auto t = f.target();
  const std::size_t before = f.pad_bus->requests();
  EXPECT_EQ(vigem_unplug(t).error().kind, VigemError::NotPluggedIn);
  EXPECT_EQ(vigem_wait_ready(t).error().kind, VigemError::NotPluggedIn);
  EXPECT_EQ(vigem_user_index(t).error().kind, VigemError::NotPluggedIn);
  EXPECT_EQ(vigem_submit_report(t, {}).error().kind, VigemError::NotPluggedIn);
  EXPECT_EQ(XusbNotification::create(t).error().kind, VigemError::NotPluggedIn);
  EXPECT_EQ(f.pad_bus->requests(), before);
  // Plugged, then unplugged: the same again.
  ASSERT_TRUE(vigem_plugin(t));
  ASSERT_TRUE(vigem_unplug(t));
  EXPECT_EQ(t.serial(), 0u);
  const std::size_t after = f.pad_bus->requests();
  EXPECT_EQ(vigem_submit_report(t, {}).error().kind, VigemError::NotPluggedIn);
  EXPECT_EQ(f.pad_bus->requests(), after);
}

TEST(VigemBusTarget, BusAnswersMapToErrors) {
  VigemFixture f;
  auto t = f.plugged();
  f.pad_bus->set_switches({.readiness_unsupported = true});
  EXPECT_TRUE(vigem_wait_ready(t)) << "a bus without the readiness request still yields a ready target";
  // set_switches() replaces the whole set, so the readiness switch from above is off again here.
  f.pad_bus->set_switches({.submissions_gone = true});
  EXPECT_EQ(vigem_submit_report(t, {}).error().kind, VigemError::TargetNotReady);
  f.pad_bus->set_switches({});
  EXPECT_TRUE(vigem_submit_report(t, {}));
}

TEST(VigemBusTarget, UserIndexFollowsTheFreeSlots) {
  // A physical pad in slot 0 pushes the two virtual ones to 1 and 2. Once slot 3 is taken as well,
  // the third target still plugs in but has no index to report.
  VigemFixture f;
  f.pad_bus->set_physical_pad(0, true);
  auto first = f.plugged();
  auto second = f.plugged();
  EXPECT_EQ(vigem_user_index(first), 1u);
  EXPECT_EQ(vigem_user_index(second), 2u);
  EXPECT_EQ(f.pad_bus->xinput_slots(), (std::array<bool, 4>{true, true, true, false}));
  f.pad_bus->set_physical_pad(3, true);
  auto third = f.plugged();
  EXPECT_EQ(vigem_user_index(third).error().kind, VigemError::UserIndexOutOfRange);
}

TEST(VigemBusTarget, DroppingATargetUnplugsItAndClosesItsHandles) {
  VigemFixture f;
  {
    auto t = f.plugged();
    // One handle belongs to the bus and two to the target; after the drop just the first is left.
    EXPECT_EQ(f.pad_bus->open_handles(), 3u);
    EXPECT_EQ(f.pad_bus->plugged_serials().size(), 1u);
  }
  EXPECT_EQ(f.pad_bus->plugged_serials().size(), 0u);
  EXPECT_EQ(f.pad_bus->open_handles(), 1u);
}

// ---- the serial search ----

TEST(VigemBusSerialSearch, OnlySerialsInUseMoveTheSearchOn) {
  VigemFixture f;
  std::vector<VigemTarget> others;
  for (int i = 0; i < 3; ++i) others.push_back(f.plugged());
  auto t = f.target();
  // Plugging the three others already took 1 + 2 + 3 requests, so the search is measured from
  // here.
  const std::size_t before = f.pad_bus->requests(kIoctlPlugin);
  ASSERT_TRUE(vigem_plugin(t));
  EXPECT_EQ(t.serial(), 4u);
  // Serials 1, 2 and 3 are refused as existing and 4 is accepted, which makes four requests.
  EXPECT_EQ(f.pad_bus->requests(kIoctlPlugin) - before, 4u);
}

// Error 5 does not mean that the serial is taken, so trying the next one would be pointless. The
// search stops after one request and the target keeps serial 0.
TEST(VigemBusSerialSearch, OtherRefusalEndsTheSearch) {
  VigemFixture f;
  auto t = f.target();
  f.pad_bus->set_switches({.plugin_refusal = 5});
  auto done = vigem_plugin(t);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), (VigemError{VigemError::Win32, 5}));
  EXPECT_EQ(f.pad_bus->requests(kIoctlPlugin), 1u);
  EXPECT_EQ(t.serial(), 0u);
}

// Here the refusal is the one that moves the search on, and it applies to each serial. The limit
// of 256 attempts is what ends the loop.
TEST(VigemBusSerialSearch, TwoHundredFiftySixSerialsInUseGiveNoFreeSlot) {
  VigemFixture f;
  auto t = f.target();
  f.pad_bus->set_switches({.plugin_refusal = kErrorAlreadyExists});
  auto done = vigem_plugin(t);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, VigemError::NoFreeSlot);
  EXPECT_EQ(f.pad_bus->requests(kIoctlPlugin), 256u);
}

// ---- notifications ----

TEST(VigemBusNotification, ReplyGoesBackInTheNextRequest) {
  VigemFixture f;
  auto t = f.plugged();
  auto n = XusbNotification::create(t);
  ASSERT_TRUE(n);
  n->request();
  EXPECT_EQ(vigem_reply(n->result(false)), std::optional<XusbRumble>{}) << "still pending";
  ASSERT_TRUE(f.pad_bus->set_motors(t.serial(), 200, 100));
  EXPECT_EQ(vigem_reply(n->result(true)), (std::optional<XusbRumble>{XusbRumble{200, 100, 0}}));
  n->request();
  const auto reply = notification_block({t.serial(), 200, 100, 0});
  // The values of the last reply, 200 and 100, are carried in the input of the following request.
  EXPECT_EQ(f.pad_bus->last_input(kIoctlNotification), VigemBytes(reply.begin(), reply.end()));
}

TEST(VigemBusNotification, MotorsSetBetweenRequestsAreNotLost) {
  VigemFixture f;
  auto t = f.plugged();
  auto n = XusbNotification::create(t);
  ASSERT_TRUE(n);
  ASSERT_TRUE(f.pad_bus->set_motors(t.serial(), 9, 8));
  // The motors were set while no request was pending. The bus keeps them and completes this
  // request at once, so the result is there without waiting.
  n->request();
  EXPECT_EQ(vigem_reply(n->result(false)), (std::optional<XusbRumble>{XusbRumble{9, 8, 0}}));
}

TEST(VigemBusNotification, UnplugAbortsAndTheObjectIsNotIssuedAgain) {
  VigemFixture f;
  auto t = f.plugged();
  auto n = XusbNotification::create(t);
  ASSERT_TRUE(n);
  std::optional<VigemError> ended;
  std::thread waiter([&] {
    // The waiter blocks in result(), and the unplug on the main thread is what releases it. The
    // main thread reads ended after join(), so no lock is needed.
    n->request();
    auto r = n->result(true);
    if (!r) ended = r.error();
  });
  while (f.pad_bus->requests(kIoctlNotification) == 0) std::this_thread::yield();
  // The loop above has seen the request arrive, so the unplug meets a pending request and has
  // something to abort.
  ASSERT_TRUE(vigem_unplug(t));
  waiter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, VigemError::OperationAborted);
  EXPECT_EQ(n->serial(), 0u);
  // With its serial at 0 the object sends nothing more, and the count stays at 1.
  n->request();
  EXPECT_EQ(f.pad_bus->requests(kIoctlNotification), 1u);
}

TEST(VigemBusNotification, WaitedReplyFromAnotherThread) {
  VigemFixture f;
  auto t = f.plugged();
  auto n = XusbNotification::create(t);
  ASSERT_TRUE(n);
  std::optional<XusbRumble> got;
  std::thread waiter([&] {
    n->request();
    // Two layers have to be checked: the outer one for failure, the inner one for a reply that is
    // still pending.
    if (auto r = n->result(true); r && *r) got = **r;
  });
  while (f.pad_bus->requests(kIoctlNotification) == 0) std::this_thread::yield();
  ASSERT_TRUE(f.pad_bus->set_motors(t.serial(), 255, 0));
  waiter.join();
  EXPECT_EQ(got, (XusbRumble{255, 0, 0}));
}

TEST(VigemBusNotification, DroppingAPendingObjectCancelsAndCloses) {
  VigemFixture f;
  auto t = f.plugged();
  {
    auto n = XusbNotification::create(t);
    ASSERT_TRUE(n);
    n->request();
    // Three handles for the bus and the target, plus two for the notification object.
    EXPECT_EQ(f.pad_bus->open_handles(), 5u);
  }
  EXPECT_EQ(f.pad_bus->open_handles(), 3u);
  // No target has serial 99, so this is refused, while the plugged one still accepts motor values
  // after the cancelled request.
  EXPECT_FALSE(f.pad_bus->set_motors(99, 1, 1));
  EXPECT_TRUE(f.pad_bus->set_motors(t.serial(), 1, 1)) << "the cancelled request took nothing with it";
}

// ---- replies that do not fit their layout ----

TEST(VigemBusReplies, ShortOrMissizedRepliesFail) {
  for (ReplyFault fault : {ReplyFault::ShortByOne, ReplyFault::SizeOffByOne}) {
    SCOPED_TRACE(static_cast<int>(fault));
    VigemFixture f;
    auto t = f.plugged();
    auto n = XusbNotification::create(t);
    ASSERT_TRUE(n);
    f.pad_bus->set_switches({.reply_fault = fault});
    EXPECT_EQ(vigem_user_index(t).error(), (VigemError{VigemError::Win32, kErrorInvalidData}));
    n->request();
    ASSERT_TRUE(f.pad_bus->set_motors(t.serial(), 7, 7));
    EXPECT_EQ(n->result(true).error(), (VigemError{VigemError::Win32, kErrorInvalidData}));
  }
}

}  // namespace
}  // namespace tavimo::input::bus
