#pragma once
// The frame's raw input as the window reports it, before any hook or widget has seen it. Key codes are
// GLFW's (US-layout positions; printable keys are their upper-case ASCII), in `keys`.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/ui/toolkit/geometry.hpp"
#include "core/clock.hpp"

namespace tavimo::ui {

namespace keys {
inline constexpr int Space = 32;
inline constexpr int Digit0 = 48;
inline constexpr int A = 65, C = 67, E = 69, M = 77, S = 83, V = 86, X = 88, Y = 89, Z = 90;
inline constexpr int Escape = 256, Enter = 257, Tab = 258, Backspace = 259, Insert = 260, Delete = 261;
inline constexpr int Right = 262, Left = 263, Down = 264, Up = 265, PageUp = 266, PageDown = 267;
inline constexpr int Home = 268, End = 269;
inline constexpr int F1 = 290, F8 = 297, F9 = 298, F11 = 300, F12 = 301;
inline constexpr int KeypadEnter = 335;
inline constexpr int LeftShift = 340, LeftControl = 341, LeftAlt = 342, LeftSuper = 343;
inline constexpr int RightShift = 344, RightControl = 345, RightAlt = 346, RightSuper = 347;
inline constexpr int Last = 348;
}  // namespace keys

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  friend bool operator==(Modifiers, Modifiers) = default;
};

inline constexpr Modifiers kNoModifiers{};
inline constexpr Modifiers kCtrl{.ctrl = true};
inline constexpr Modifiers kAlt{.alt = true};
inline constexpr Modifiers kCtrlAlt{.ctrl = true, .alt = true};

struct KeyEvent {
  int logical = 0;
  std::optional<int> physical;
  bool pressed = false;
  bool repeat = false;
  Modifiers mods;
};
struct TextEvent {
  std::string text;  // UTF-8
};
// The toolkit's forms of Ctrl+C, Ctrl+X and Ctrl+V (their presses); the releases stay key events.
struct CopyEvent {};
struct CutEvent {};
struct PasteEvent {
  std::string text;
};
struct PointerMovedEvent {
  Vec2 pos;  // points
};
// 0 primary, 1 secondary, 2 middle, 3 and 4 the extra buttons.
struct PointerButtonEvent {
  Vec2 pos;
  int button = 0;
  bool pressed = false;
  Modifiers mods;
};
struct PointerGoneEvent {};
// Unaccelerated motion in device counts (only while the cursor is locked).
struct MouseMotionEvent {
  Vec2 delta;
};
enum class WheelUnit : std::uint8_t { Point, Line, Page };
struct WheelEvent {
  Vec2 delta;  // GLFW's signs: positive y is the wheel turned away from the user (content moves down)
  WheelUnit unit = WheelUnit::Line;
  Modifiers mods;
};
struct FocusEvent {
  bool focused = false;
};
// The window's answer to a screenshot request (the renderer's surface read-back).
struct ScreenshotEvent {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

using RawEvent = std::variant<KeyEvent, TextEvent, CopyEvent, CutEvent, PasteEvent, PointerMovedEvent,
                              PointerButtonEvent, PointerGoneEvent, MouseMotionEvent, WheelEvent, FocusEvent,
                              ScreenshotEvent>;

struct RawInput {
  std::vector<RawEvent> events;
  std::optional<bool> focused;  // none: unknown
  Rect screen_rect;             // points: the framebuffer ÷ pixels_per_point
  float pixels_per_point = 1.0f;  // the window's content scale × the UI's zoom factor
  std::array<std::uint32_t, 2> framebuffer_size{};  // pixels
};

// A key as the window reports it: a Ctrl+C, Ctrl+X or Ctrl+V press becomes copy, cut or paste (the
// paste with the clipboard's text); everything else a key event.
RawEvent key_to_event(int key, std::optional<int> physical, bool pressed, bool repeat, Modifiers mods,
                      const std::string& clipboard_text);

// Points the wheel moves per line; a page is the screen's height.
inline constexpr float kPointsPerWheelLine = 50.0f;

}  // namespace tavimo::ui
