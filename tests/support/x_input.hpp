#pragma once
// Pointer and keyboard input sent to a test's X server with XTest (kept apart from Xlib's macros).
// Each call opens the display, sends, waits for the server to take it and closes; false when the display
// does not open.
#include <string>

namespace tavimo::test {

// Moves the pointer to (x, y) of the root window.
bool move_x_pointer(const std::string& display, int x, int y);
// Presses and releases Tab.
bool press_x_tab(const std::string& display);
// Moves the pointer to (x, y), clicks the primary button and types "a".
bool send_click_and_key_a(const std::string& display, int x, int y);

}  // namespace tavimo::test
