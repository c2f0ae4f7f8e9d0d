#pragma once
// The desktop side of remote input: the records the host's injector hands over, and the back end that
// injects them and answers the injector's questions about the desktop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/clock.hpp"

namespace tavimo::platform {

struct InjectionRecord {
  enum class Kind : std::uint8_t { Key, Character, RelativeMove, AbsoluteMove, Button, VerticalWheel, HorizontalWheel };
  Kind kind = Kind::Key;
  bool extended = false;    // Key
  bool down = false;        // Key, Character, Button
  std::uint16_t code = 0;   // Key: the scan code; Character: one UTF-16 code unit
  std::uint8_t button = 0;  // Button: 0 left, 1 right, 2 middle, 3 first extra, 4 second extra
  std::int32_t x = 0;       // RelativeMove dx, AbsoluteMove x (0 to 65535 over the virtual desktop), wheel amount
  std::int32_t y = 0;       // RelativeMove dy, AbsoluteMove y

  static InjectionRecord key(bool extended, bool down, std::uint16_t scan) { return {Kind::Key, extended, down, scan, 0, 0, 0}; }
  static InjectionRecord character(bool down, std::uint16_t unit) { return {Kind::Character, false, down, unit, 0, 0, 0}; }
  static InjectionRecord relative_move(std::int32_t dx, std::int32_t dy) { return {Kind::RelativeMove, false, false, 0, 0, dx, dy}; }
  static InjectionRecord absolute_move(std::int32_t x, std::int32_t y) { return {Kind::AbsoluteMove, false, false, 0, 0, x, y}; }
  static InjectionRecord mouse_button(std::uint8_t index, bool down) { return {Kind::Button, false, down, 0, index, 0, 0}; }
  static InjectionRecord vertical_wheel(std::int32_t amount) { return {Kind::VerticalWheel, false, false, 0, 0, amount, 0}; }
  static InjectionRecord horizontal_wheel(std::int32_t amount) { return {Kind::HorizontalWheel, false, false, 0, 0, amount, 0}; }
  bool operator==(const InjectionRecord&) const = default;
};

struct PointerTarget {
  enum class Kind : std::uint8_t { Cursor, Point, Foreground };
  Kind kind = Kind::Cursor;
  std::int32_t x = 0;  // Point: a desktop pixel
  std::int32_t y = 0;
  bool operator==(const PointerTarget&) const = default;
};

struct ModifierFlags {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  bool operator==(const ModifierFlags&) const = default;
};

// The whole desktop in desktop pixels.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool valid() const { return width > 0 && height > 0; }
  bool operator==(const VirtualScreen&) const = default;
};

class InjectionBackend {
public:
  virtual ~InjectionBackend() = default;
  // Injects the records in order as one batch; returns how many were injected (fewer is a failure).
  virtual std::size_t inject_inputs(std::span<const InjectionRecord> records) = 0;
  // Whether the foreground window's process is elevated (asked afresh; ForegroundElevation caches it).
  virtual bool foreground_process_elevated() = 0;
  // Whether this process is elevated (read once per back end).
  virtual bool process_elevated() = 0;
  // Whether the window at the target belongs to this process; failures answer false.
  virtual bool own_window_at_pointer(PointerTarget target) = 0;
  // The live state of the modifier keys.
  virtual ModifierFlags modifier_state() = 0;
  virtual VirtualScreen virtual_screen() = 0;
};

// "The foreground window is elevated and this process is not", asked at most once per 250 ms.
class ForegroundElevation {
public:
  static constexpr core::Duration kCacheAge = std::chrono::milliseconds(250);
  ForegroundElevation(const core::Clock& clock, bool own_process_elevated)
      : clock_(clock), own_elevated_(own_process_elevated) {}
  bool foreground_elevated(InjectionBackend& backend);

private:
  const core::Clock& clock_;
  bool own_elevated_;
  std::optional<core::Instant> last_query_;
  bool last_answer_ = false;
};

// Without a desktop to inject into: every non-empty batch injects nothing, the questions answer no.
std::unique_ptr<InjectionBackend> make_unavailable_injection_backend();

}  // namespace tavimo::platform
