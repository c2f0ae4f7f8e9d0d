#pragma once
// Pointer motion and key presses sent to the test's X server with XTest (kept apart from Xlib's macros).
#include <string>

namespace tavimo::test {

// Moves the pointer to (x, y) of the root window; false when the display does not open.
bool move_x_pointer(const std::string& display, int x, int y);
// Presses and releases Tab; false when the display does not open.
bool press_x_tab(const std::string& display);

}  // namespace tavimo::test
