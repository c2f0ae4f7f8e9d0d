#pragma once
// The program's window: the GLFW window with the window painter, the application object over the real
// workers, and the test switch that writes a screenshot and ends the run.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/startup.hpp"
#include "app/ui/panel_table.hpp"
#include "core/clock.hpp"

namespace tavimo::app {

// TAVIMO_TEST_SCREENSHOT=<path>: repaint every 100 ms; 10 frames after the window is first shown (with
// TAVIMO_TEST_SCREENSHOT_IN_ROOM=1: after the session first reaches the room) capture the surface, write
// it as PNG and end the run as a close does; waiting for the room longer than 30 s ends it with status 1.
class ScreenshotSwitch {
public:
  enum class Step : std::uint8_t { Wait, Capture, GiveUp };
  static constexpr int kFrames = 10;
  static constexpr core::Duration kRepaint = std::chrono::milliseconds(100);
  static constexpr core::Duration kRoomLimit = std::chrono::seconds(30);

  ScreenshotSwitch(std::filesystem::path path, bool in_room) : path_(std::move(path)), in_room_(in_room) {}
  // From the environment; none when the switch is off.
  static std::optional<ScreenshotSwitch> from_env();

  // Once per frame, with whether the session is in the room; Capture comes once.
  Step on_frame(core::Instant now, bool session_in_room);
  const std::filesystem::path& path() const { return path_; }
  bool waits_for_room() const { return in_room_; }

private:
  std::filesystem::path path_;
  bool in_room_;
  std::optional<core::Instant> started_;
  int frames_ = 0;
  bool reached_ = false;
  bool done_ = false;
};

// The runner main.cpp hands to run_program.
WindowRunner window_runner(PanelTable panels);

}  // namespace tavimo::app
