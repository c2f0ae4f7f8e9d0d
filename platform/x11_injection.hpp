#pragma once
// The injection back end on X11: records become XTest events on a connection of the back end's own.
// X11 has no privilege boundary between clients, so injection is never blocked by elevation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/input_injection.hpp"

struct _XDisplay;

namespace tavimo::platform {

// Whether a window is this process's: its _NET_WM_PID is ours, on this host when it names a machine
// (WM_CLIENT_MACHINE; a toolkit may leave it unset). None when the window names no process.
std::optional<bool> window_is_own(_XDisplay* display, unsigned long window, const std::string& hostname);
// The viewable top-level windows of this process (a window manager's frame looked through), never failing:
// a tree that cannot be read gives what was found.
std::vector<std::uint64_t> own_viewable_windows(_XDisplay* display);
// The same on a connection of its own to `display_name` (empty: DISPLAY); none without a server.
std::vector<std::uint64_t> own_viewable_windows_on(const std::string& display_name = {});

// One XTest call.
struct XTestStep {
  enum class Kind : std::uint8_t { Key, Button, Motion, RelativeMotion, Character };
  Kind kind = Kind::Key;
  bool down = false;         // Key, Button, Character
  std::uint8_t detail = 0;   // Key: X keycode; Button: X button
  std::int32_t x = 0;        // Motion: root pixel; RelativeMotion: the step
  std::int32_t y = 0;
  std::uint32_t keysym = 0;  // Character
  bool operator==(const XTestStep&) const = default;
};

// The conversion of records into XTest calls, with what it carries from one record to the next: the
// wheel remainders (one click per 120 units) and a high surrogate waiting for its low half.
class XTestConversion {
public:
  explicit XTestConversion(VirtualScreen root) : root_(root) {}
  // The steps of one record (possibly none); nullopt when the record cannot be injected (a scan code
  // without a key), which ends its batch.
  std::optional<std::vector<XTestStep>> convert(const InjectionRecord& record);
  void set_root(VirtualScreen root) { root_ = root; }

private:
  VirtualScreen root_;
  std::int32_t vertical_rest_ = 0;
  std::int32_t horizontal_rest_ = 0;
  std::optional<std::uint16_t> high_surrogate_;
  std::optional<char32_t> held_pair_;  // the code point of a pair whose low half went down
};

std::optional<std::uint8_t> keycode_for_scan(std::uint16_t scan, bool extended);
// The root pixel of a 0..65535 coordinate over `size` pixels: round(a × (size − 1) / 65535), clamped.
std::int32_t root_pixel(std::int32_t a, std::int32_t size);
// Buttons 0 to 4 (left, right, middle, first and second extra) as X buttons 1, 3, 2, 8, 9.
std::optional<std::uint8_t> x_button(std::uint8_t index);
// Latin-1 code points are their own keysyms, the rest 0x01000000 + code point; none for what is not a
// character (a surrogate, above 0x10FFFF).
std::optional<std::uint32_t> keysym_for(char32_t code_point);

// The back end on `display_name` (empty: DISPLAY); none when no server answers.
std::unique_ptr<InjectionBackend> make_x11_injection(std::string display_name = {},
                                                     const core::Clock& clock = core::system_clock());

// The X11 back end when a display opens, else the one that injects nothing.
std::unique_ptr<InjectionBackend> make_program_injection_backend();

}  // namespace tavimo::platform
