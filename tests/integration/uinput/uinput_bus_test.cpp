/*
 * Drives the virtual gamepad from both ends: the bus API on one side, and on the other the event
 * node that the kernel makes for it. A report sent through the target has to come back as input
 * events, and a force-feedback effect played on the node has to come back as a rumble
 * notification. The node is found only after the target is plugged in and ready, and its one
 * descriptor then serves for reading events, uploading the effect and playing it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/input/gamepad/bus/uinput_bus.hpp"
#include "app/input/gamepad/bus/vigem_client.hpp"
#include "platform/uinput_device.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/component.hpp"

namespace tavimo::input::bus {
namespace {

// The event node of the input device with that vendor and product, once the kernel has made it.
std::optional<platform::UniqueFd> find_input_device(std::uint16_t vendor, std::uint16_t product) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // With the error code passed in, a directory that can't be opened yields no entries instead of
    // an exception, and the next round tries again.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/input", ec)) {
      if (entry.path().filename().string().rfind("event", 0) != 0) continue;
      // Write access is needed later to play an effect, and non-blocking mode lets the read loop
      // in next_value end once the queue is empty.
      platform::UniqueFd fd(::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (fd.fd < 0) continue;
      input_id id{};
      if (::ioctl(fd.fd, EVIOCGID, &id) == 0 && id.vendor == vendor && id.product == product)
        return std::optional<platform::UniqueFd>(std::in_place, fd.release());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Reads events until one with that type and code arrives (or 5 s pass); its value.
std::optional<int> next_value(int fd, int type, int code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 100 ms returns control to the deadline check when nothing arrives.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    input_event event{};
    // Events ahead of the match are dropped, so successive calls must ask for events in the order
    // the device emits them: here the button, then the trigger axis.
    while (::read(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event))
      if (event.type == type && event.code == code) return event.value;
  }
  return std::nullopt;
}

TEST(UinputBus, TargetBecomesAGamepadWithReportsAndRumble) {
  TAVIMO_REQUIRE_COMPONENT(platform::UinputGamepad::available(kUinputNode), kUinputNode);
  auto layer = uinput_device_layer(kUinputNode);
  ASSERT_TRUE(layer);
  auto bus = VigemBus::open(layer);
  ASSERT_TRUE(bus) << bus.error().text();
  auto target = VigemTarget::create(*bus);
  ASSERT_TRUE(target);
  ASSERT_TRUE(vigem_plugin(*target));
  ASSERT_TRUE(vigem_wait_ready(*target));

  auto device = find_input_device(kXbox360Vendor, kXbox360Product);
  ASSERT_TRUE(device) << "no input device 045e:028e";

  XusbReport report;
  report.buttons = 0x1000;  // A
  report.left_trigger = 200;
  ASSERT_TRUE(vigem_submit_report(*target, report));
  EXPECT_EQ(next_value(device->fd, EV_KEY, BTN_A), 1);
  EXPECT_EQ(next_value(device->fd, EV_ABS, ABS_Z), 200);

  auto notification = XusbNotification::create(*target);
  ASSERT_TRUE(notification);
  std::optional<XusbRumble> rumble;
  std::thread waiter([&] {
    notification->request();
    if (auto r = notification->result(true); r && *r) rumble = **r;
  });
  ff_effect effect{};
  effect.type = FF_RUMBLE;
  // An id of -1 asks the kernel for a new effect slot. The ioctl writes the slot's number back
  // into effect.id, which the play event then carries as its code.
  effect.id = -1;
  effect.u.rumble.strong_magnitude = 0xFFFF;
  effect.u.rumble.weak_magnitude = 0x8080;
  ASSERT_EQ(::ioctl(device->fd, EVIOCSFF, &effect), 0);
  input_event play{};
  play.type = EV_FF;
  play.code = static_cast<std::uint16_t>(effect.id);
  play.value = 1;
  ASSERT_EQ(::write(device->fd, &play, sizeof play), static_cast<ssize_t>(sizeof play));
  // The waiter writes rumble without a lock, so it may be read only after this join.
  waiter.join();
  ASSERT_TRUE(rumble);
  // The 16-bit magnitudes arrive as 8-bit motor values: 0xFFFF as 255, and 0x8080 as 128.
  EXPECT_EQ(rumble->large_motor, 255);
  EXPECT_EQ(rumble->small_motor, 128);
}

}  // namespace
}  // namespace tavimo::input::bus
