#pragma once
// The bus driver's control codes and its request layouts, written and read byte by byte (little-endian).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "app/input/gamepad/bus/device_layer.hpp"

namespace tavimo::input::bus {

inline constexpr InterfaceClass kVigemInterfaceClass{
    0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

inline constexpr std::uint32_t kIoctlPlugin = 0x2AA004;
inline constexpr std::uint32_t kIoctlUnplug = 0x2AA008;
inline constexpr std::uint32_t kIoctlCheckVersion = 0x2AA00C;
inline constexpr std::uint32_t kIoctlWaitReady = 0x2AA010;
inline constexpr std::uint32_t kIoctlSubmitReport = 0x2AA808;
inline constexpr std::uint32_t kIoctlNotification = 0x2AE804;
inline constexpr std::uint32_t kIoctlUserIndex = 0x2AE81C;

inline constexpr std::uint32_t kBusVersion = 1;
inline constexpr std::uint32_t kTargetXbox360 = 0;
inline constexpr std::uint16_t kXbox360Vendor = 0x045E;
inline constexpr std::uint16_t kXbox360Product = 0x028E;

// The controller state submitted to an Xbox 360 target.
struct XusbReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
  friend bool operator==(const XusbReport&, const XusbReport&) = default;
};

struct PluginRequest {
  std::uint32_t serial = 0;
  std::uint32_t target_type = kTargetXbox360;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};
struct SubmitRequest {
  std::uint32_t serial = 0;
  XusbReport report;
};
// Request and reply of a user index or a notification (12 bytes each).
struct UserIndexBlock {
  std::uint32_t serial = 0;
  std::uint32_t user_index = 0;
};
struct NotificationBlock {
  std::uint32_t serial = 0;
  std::uint8_t large_motor = 0;
  std::uint8_t small_motor = 0;
  std::uint8_t led_number = 0;
};

std::array<std::uint8_t, 8> version_request(std::uint32_t version = kBusVersion);
std::array<std::uint8_t, 16> plugin_request(const PluginRequest& request);
// Unplug and wait-ready share one layout.
std::array<std::uint8_t, 8> serial_request(std::uint32_t serial);
std::array<std::uint8_t, 20> submit_request(const SubmitRequest& request);
std::array<std::uint8_t, 12> user_index_block(const UserIndexBlock& block);
std::array<std::uint8_t, 12> notification_block(const NotificationBlock& block);

// Readers: nothing when the bytes are not exactly the layout or the size field disagrees.
std::optional<std::uint32_t> read_version_request(std::span<const std::uint8_t> bytes);
std::optional<PluginRequest> read_plugin_request(std::span<const std::uint8_t> bytes);
std::optional<std::uint32_t> read_serial_request(std::span<const std::uint8_t> bytes);
std::optional<SubmitRequest> read_submit_request(std::span<const std::uint8_t> bytes);
std::optional<UserIndexBlock> read_user_index_block(std::span<const std::uint8_t> bytes);
std::optional<NotificationBlock> read_notification_block(std::span<const std::uint8_t> bytes);

}  // namespace tavimo::input::bus
