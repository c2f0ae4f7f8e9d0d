#pragma once
// The demo's hands on an X display: the readable test pattern, finding the program's window, XTest
// clicks and the window's picture. Xlib stays inside x_screen.cpp.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavimo::demo {

// True when an X server answers on `display` (":0", "host:1", ...).
bool display_reachable(const std::string& display);

// A full-screen window on `display` that redraws at 30 frames per second: a moving orange square on a blue
// background, the wall time with milliseconds and a frame counter in large seven-segment digits.
class TestPattern {
public:
  static inline constexpr std::uint8_t kShape[3] = {0xFF, 0x80, 0x00};
  static inline constexpr std::uint8_t kBackground[3] = {0x18, 0x3C, 0x78};
  static std::expected<std::unique_ptr<TestPattern>, std::string> start(const std::string& display);
  ~TestPattern();
  TestPattern(const TestPattern&) = delete;
  TestPattern& operator=(const TestPattern&) = delete;
  struct State;

private:
  explicit TestPattern(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  // The pixel's red, green and blue.
  std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const;
};

// A connection to one display for the window of one process.
class ScreenHands {
public:
  static std::expected<std::unique_ptr<ScreenHands>, std::string> open(const std::string& display);
  ~ScreenHands();
  ScreenHands(const ScreenHands&) = delete;
  ScreenHands& operator=(const ScreenHands&) = delete;
  // The mapped top-level window whose _NET_WM_PID is `pid`, as an id; none while there is none.
  std::optional<unsigned long> window_of(pid_t pid);
  // The window's size.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size_of(unsigned long window);
  // A left click at the window's (x, y), moving the pointer there first.
  bool click(unsigned long window, int x, int y);
  bool move_pointer(unsigned long window, int x, int y);
  // The window's contents as shown on the screen.
  std::expected<Picture, std::string> picture_of(unsigned long window);
  struct State;

private:
  explicit ScreenHands(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavimo::demo
