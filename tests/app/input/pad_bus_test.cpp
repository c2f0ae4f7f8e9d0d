/*
 * Sends raw control codes and byte blocks to PadBus and checks how it validates them, without the
 * client library in between. A request goes in through control() and its outcome is read with
 * result(), which can wait or just look. The first tests cover block sizes, reply room and serial
 * numbers; the later ones cover handles, whose closing decides how long plugged targets and
 * pending requests live.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/input/gamepad/bus/pad_bus.hpp"
#include "app/input/gamepad/bus/vigem_layouts.hpp"

namespace tavimo::input::bus {
namespace {

using PadBytes = std::vector<std::uint8_t>;

// The layout builders return arrays of different sizes; a vector lets one table hold them and lets
// a test cut or extend a block.
template <std::size_t N>
PadBytes pad_bytes(const std::array<std::uint8_t, N>& a) {
  return PadBytes(a.begin(), a.end());
}

// Raw requests on an open handle of the bus, as a driver client would send them.
struct RawPadBus {
  PadBus bus;
  Handle device = *bus.open("padbus:0");
  Handle event = *bus.create_event();

  std::expected<std::size_t, std::uint32_t> send(std::uint32_t code, const PadBytes& input,
                                                 std::size_t output_size = 0) {
    // The output sits in a buffer of exactly its size, so the sanitizer sees any write past it.
    std::vector<std::uint8_t> output(output_size);
    // This and the output live on the stack of send(), so the call waits for the result before it
    // returns. A notification that stayed pending would block here, which is why the valid one
    // below is issued by hand.
    Overlapped overlapped{event, 0};
    bus.control(device, code, input, output, overlapped);
    return bus.result(device, overlapped, true);
  }
};

TEST(PadBusRequests, EveryLayoutCutShortOrMissizedIsInvalid) {
  struct Case {
    const char* name;
    std::uint32_t code;
    PadBytes good;
    std::size_t output = 0;
  };
  // The plug in row uses serial 2 because serial 1 is already plugged for the other rows and would
  // be refused as existing.
  const std::vector<Case> cases = {
      {"version", kIoctlCheckVersion, pad_bytes(version_request())},
      {"plug in", kIoctlPlugin, pad_bytes(plugin_request({2, kTargetXbox360, kXbox360Vendor, kXbox360Product}))},
      {"wait ready", kIoctlWaitReady, pad_bytes(serial_request(1))},
      {"submit", kIoctlSubmitReport, pad_bytes(submit_request({1, {1, 2, 3, 4, 5, 6, 7}}))},
      {"user index", kIoctlUserIndex, pad_bytes(user_index_block({1, 0})), 12},
      {"unplug", kIoctlUnplug, pad_bytes(serial_request(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPadBus raw;
    ASSERT_TRUE(raw.send(kIoctlPlugin, pad_bytes(plugin_request({1, kTargetXbox360, 0x045E, 0x028E}))));
    PadBytes cut(c.good.begin(), c.good.end() - 1);
    EXPECT_EQ(raw.send(c.code, cut, c.output), std::unexpected(kErrorInvalidParameter));
    for (int delta : {-1, 1}) {
      PadBytes missized = c.good;
      // The block starts with its own size, low byte first. The version request is 8 bytes long,
      // so this claims 7 and then 9 while the real length stays 8.
      missized[0] = static_cast<std::uint8_t>(missized[0] + delta);
      EXPECT_EQ(raw.send(c.code, missized, c.output), std::unexpected(kErrorInvalidParameter));
    }
    PadBytes longer = c.good;
    longer.push_back(0);
    EXPECT_EQ(raw.send(c.code, longer, c.output), std::unexpected(kErrorInvalidParameter));
    // The intact block goes last: for unplug it removes serial 1, and the earlier refusals must
    // not have changed anything that it needs.
    EXPECT_TRUE(raw.send(c.code, c.good, c.output).has_value());
  }
}

// Both replies take 12 bytes, so 11 bytes of output are refused. The last request has enough room
// but an input one byte short, which fails in the same way.
TEST(PadBusRequests, RepliesNeedRoomForTheirLayout) {
  RawPadBus raw;
  ASSERT_TRUE(raw.send(kIoctlPlugin, pad_bytes(plugin_request({1, kTargetXbox360, 0x045E, 0x028E}))));
  EXPECT_EQ(raw.send(kIoctlUserIndex, pad_bytes(user_index_block({1, 0})), 11),
            std::unexpected(kErrorInvalidParameter));
  EXPECT_EQ(raw.send(kIoctlNotification, pad_bytes(notification_block({1, 0, 0, 0})), 11),
            std::unexpected(kErrorInvalidParameter));
  PadBytes cut = pad_bytes(notification_block({1, 0, 0, 0}));
  cut.pop_back();
  EXPECT_EQ(raw.send(kIoctlNotification, cut, 12), std::unexpected(kErrorInvalidParameter));
}

// Serial 0 and a second use of serial 7 are refused with different errors, and requests for the
// unplugged serial 8 give a third. None of the refusals changes the list, which still holds just
// 7.
TEST(PadBusRequests, TargetsBySerial) {
  RawPadBus raw;
  const auto plug = [&](std::uint32_t serial, std::uint32_t type = kTargetXbox360) {
    return raw.send(kIoctlPlugin, pad_bytes(plugin_request({serial, type, 0x045E, 0x028E})));
  };
  EXPECT_TRUE(plug(7));
  EXPECT_EQ(plug(7), std::unexpected(kErrorAlreadyExists));
  EXPECT_EQ(plug(0), std::unexpected(kErrorInvalidParameter));
  EXPECT_EQ(plug(8, 2), std::unexpected(kErrorInvalidParameter)) << "only Xbox 360 targets";
  EXPECT_EQ(raw.send(kIoctlWaitReady, pad_bytes(serial_request(8))), std::unexpected(kErrorDevNotExist));
  EXPECT_EQ(raw.send(kIoctlSubmitReport, pad_bytes(submit_request({8, {}}))), std::unexpected(kErrorDevNotExist));
  EXPECT_EQ(raw.send(kIoctlUnplug, pad_bytes(serial_request(8))), std::unexpected(kErrorDevNotExist));
  EXPECT_EQ(raw.send(0x2AA0FC, pad_bytes(serial_request(7))), std::unexpected(kErrorInvalidParameter));
  EXPECT_EQ(raw.bus.plugged_serials(), std::vector<std::uint32_t>{7});
}

TEST(PadBusHandles, LastHandleOfADeviceTakesItsTargets) {
  PadBus bus;
  const Handle device = *bus.open("padbus:0");
  const Handle copy = *bus.duplicate(device);
  const Handle event = *bus.create_event();
  Overlapped overlapped{event, 0};
  const auto plug = pad_bytes(plugin_request({1, kTargetXbox360, 0x045E, 0x028E}));
  bus.control(copy, kIoctlPlugin, plug, {}, overlapped);
  ASSERT_TRUE(bus.result(copy, overlapped, true));
  // A pending notification on the copy.
  auto block = notification_block({1, 0, 0, 0});
  Overlapped pending{event, 0};
  // The same block serves as input and output and must stay alive while the request is pending, as
  // must the Overlapped.
  bus.control(copy, kIoctlNotification, block, block, pending);
  EXPECT_EQ(bus.result(copy, pending, false), std::unexpected(kErrorIoIncomplete));
  bus.close(device);
  EXPECT_EQ(bus.plugged_serials().size(), 1u) << "the copy keeps the device open";
  bus.close(copy);
  EXPECT_TRUE(bus.plugged_serials().empty());
  // Closing the last device handle completes the pending request as aborted. The outcome can still
  // be read through the closed handle, and waiting does not block.
  EXPECT_EQ(bus.result(copy, pending, true), std::unexpected(kErrorOperationAborted));
  EXPECT_EQ(bus.xinput_slots(), (std::array<bool, 4>{}));
  bus.close(event);
  EXPECT_EQ(bus.open_handles(), 0u);
  EXPECT_EQ(bus.open("padbus:1"), std::unexpected(2u));
  EXPECT_TRUE(bus.enumerate(InterfaceClass{})->empty()) << "another interface class has no devices";
}

TEST(PadBusHandles, RequestsOnBadHandlesFail) {
  PadBus bus;
  const Handle event = *bus.create_event();
  const Handle device = *bus.open("padbus:0");
  const auto version = version_request();
  // The pairs are an event used as the device, a handle that was never opened, and a device used
  // as the event.
  for (auto [target, ev] : {std::pair{event, event}, std::pair{Handle{999}, event}, std::pair{device, device}}) {
    Overlapped overlapped{ev, 0};
    bus.control(target, kIoctlCheckVersion, version, {}, overlapped);
    EXPECT_EQ(bus.result(target, overlapped, true), std::unexpected(kErrorInvalidHandle));
  }
  Overlapped pending{event, 0};
  // Nothing was issued with this Overlapped, so there is nothing to cancel.
  EXPECT_FALSE(bus.cancel(device, pending));
}

}  // namespace
}  // namespace tavimo::input::bus
