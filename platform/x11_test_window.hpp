#pragma once
// The self-guard test window on X11 and the input event record its loop hands on: a plain window with
// this process's _NET_WM_PID and WM_CLIENT_MACHINE, raised and focused, whose XI2 device events name
// their source device (so input from the XTEST device is told apart from a real one).
#include <cstdint>
#include <functional>
#include <string>

namespace tavimo::platform {

struct InputEventRecord {
  enum class Kind : std::uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, PointerMotion, FocusChange, Exposed, Other };
  Kind kind = Kind::Other;
  std::uint32_t detail = 0;  // X keycode or button; 0 otherwise
  bool from_xtest = false;   // the source device is an XTEST slave
};

struct TestWindowPlacement {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TestWindowPlacement&) const = default;
};

// Creates the window on `display_name` (empty: DISPLAY) and runs its loop on the calling thread until
// `stop_requested` (empty: never) says so. `on_created` is called once: created, and whether the window got
// the focus. Each event of the window goes to `on_event`.
void run_x11_test_window(const std::string& display_name, TestWindowPlacement placement, const std::string& title,
                         const std::function<void(bool created, bool foreground)>& on_created,
                         const std::function<void(const InputEventRecord&)>& on_event,
                         const std::function<bool()>& stop_requested = {});

}  // namespace tavimo::platform
