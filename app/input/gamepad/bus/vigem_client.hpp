#pragma once
// The program's client of the virtual controller bus: finding and opening the bus, plugging Xbox 360
// targets in and out, readiness, user index, reports and force-feedback notifications.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/input/gamepad/bus/device_layer.hpp"
#include "app/input/gamepad/bus/vigem_layouts.hpp"

namespace tavimo::input::bus {

struct VigemError {
  enum Kind : std::uint32_t {
    Win32 = 0,
    BusNotFound = 1,
    BusAccessFailed = 2,
    BusVersionMismatch = 3,
    NoFreeSlot = 4,
    AlreadyConnected = 5,
    NotPluggedIn = 6,
    TargetNotReady = 7,
    UserIndexOutOfRange = 8,
    OperationAborted = 9,
  };
  Kind kind = Win32;
  std::uint32_t code = 0;  // the platform's error, for Win32 and BusAccessFailed

  std::string text() const;
  friend bool operator==(const VigemError&, const VigemError&) = default;
};

// The devices the program itself uses: the uinput bus where /dev/uinput opens, otherwise none at all.
std::shared_ptr<DeviceLayer> system_device_layer();

class VigemBus {
public:
  // The first interface of the bus class that opens and passes the version check.
  static std::expected<VigemBus, VigemError> open(std::shared_ptr<DeviceLayer> layer);
  static std::expected<VigemBus, VigemError> open() { return open(system_device_layer()); }

  VigemBus(VigemBus&& other) noexcept;
  VigemBus& operator=(VigemBus&& other) noexcept;
  ~VigemBus();

  DeviceLayer& layer() const { return *layer_; }
  const std::shared_ptr<DeviceLayer>& shared_layer() const { return layer_; }
  Handle handle() const { return handle_; }

private:
  VigemBus(std::shared_ptr<DeviceLayer> layer, Handle handle) : layer_(std::move(layer)), handle_(handle) {}
  std::shared_ptr<DeviceLayer> layer_;
  Handle handle_ = 0;
};

// One virtual Xbox 360 controller with its own copy of the bus handle and its own event. Dropping it
// unplugs it (when plugged) and closes both.
class VigemTarget {
public:
  static std::expected<VigemTarget, VigemError> create(const VigemBus& bus);

  VigemTarget(VigemTarget&& other) noexcept;
  VigemTarget& operator=(VigemTarget&& other) noexcept;
  ~VigemTarget();

  std::uint32_t serial() const { return serial_; }
  std::uint16_t vendor() const { return vendor_; }
  std::uint16_t product() const { return product_; }

private:
  VigemTarget() = default;
  void release();

  std::shared_ptr<DeviceLayer> layer_;
  Handle handle_ = 0;
  Handle event_ = 0;
  std::uint32_t serial_ = 0;
  std::uint16_t vendor_ = kXbox360Vendor;
  std::uint16_t product_ = kXbox360Product;

  friend std::expected<void, VigemError> vigem_plugin(VigemTarget&);
  friend std::expected<void, VigemError> vigem_unplug(VigemTarget&);
  friend std::expected<void, VigemError> vigem_wait_ready(VigemTarget&);
  friend std::expected<std::uint32_t, VigemError> vigem_user_index(VigemTarget&);
  friend std::expected<void, VigemError> vigem_submit_report(VigemTarget&, const XusbReport&);
  friend class XusbNotification;
};

std::expected<void, VigemError> vigem_plugin(VigemTarget& target);
std::expected<void, VigemError> vigem_unplug(VigemTarget& target);
std::expected<void, VigemError> vigem_wait_ready(VigemTarget& target);
std::expected<std::uint32_t, VigemError> vigem_user_index(VigemTarget& target);
std::expected<void, VigemError> vigem_submit_report(VigemTarget& target, const XusbReport& report);

struct XusbRumble {
  std::uint8_t large_motor = 0;
  std::uint8_t small_motor = 0;
  std::uint8_t led_number = 0;
  friend bool operator==(const XusbRumble&, const XusbRumble&) = default;
};

// The pending force-feedback request of one target, with its own handle copy and event; used by one
// thread. Dropping it cancels a pending request, waits for it and closes both.
class XusbNotification {
public:
  static std::expected<XusbNotification, VigemError> create(const VigemTarget& target);

  XusbNotification(XusbNotification&& other) noexcept;
  XusbNotification& operator=(XusbNotification&& other) noexcept;
  ~XusbNotification();

  // Issues the request (nothing once the object's serial is 0).
  void request();
  // The reply, or nothing while still pending (only without waiting).
  std::expected<std::optional<XusbRumble>, VigemError> result(bool wait);
  void cancel();
  std::uint32_t serial() const;

private:
  struct State;
  explicit XusbNotification(std::unique_ptr<State> state);
  void release();
  std::unique_ptr<State> state_;  // on the heap: the bus writes the reply into its buffer
};

}  // namespace tavimo::input::bus
