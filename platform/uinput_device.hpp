#pragma once
// A virtual gamepad on the kernel's uinput device: buttons, two sticks, two triggers, the D-pad as a hat,
// and rumble effects that games upload and play on it.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace tavimo::platform {

// A controller state in XInput form (button bits, triggers 0-255, sticks with Y pointing up).
struct UinputPadState {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
};

// Motor strengths of the playing rumble effect (0 when none plays).
struct UinputRumble {
  std::uint16_t strong = 0;
  std::uint16_t weak = 0;
  friend bool operator==(const UinputRumble&, const UinputRumble&) = default;
};

class UinputGamepad {
public:
  // Creates the device through the uinput node; the error is errno.
  static std::expected<UinputGamepad, int> create(const std::string& node, std::uint16_t vendor,
                                                  std::uint16_t product, const std::string& name);
  // Whether the node opens for writing (the kernel offers uinput to this user).
  static bool available(const std::string& node);

  UinputGamepad(UinputGamepad&& other) noexcept;
  UinputGamepad& operator=(UinputGamepad&& other) noexcept;
  ~UinputGamepad();

  // The state as input events and one sync; false when the write failed.
  bool write_state(const UinputPadState& state);
  // Answers the effect uploads and erasures waiting on the device and follows play and stop; the motor
  // strengths when they changed.
  std::optional<UinputRumble> service();
  int fd() const { return fd_; }

private:
  explicit UinputGamepad(int fd) : fd_(fd) {}
  void destroy();

  int fd_ = -1;
  std::map<int, UinputRumble> effects_;  // uploaded rumble effects by id
  UinputRumble playing_;
};

}  // namespace tavimo::platform
