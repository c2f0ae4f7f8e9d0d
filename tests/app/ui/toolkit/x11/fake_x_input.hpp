#pragma once
// Pointer and keyboard input sent to an X server with XTest (kept apart from Xlib's macros).
#include <string>

namespace tavimo::test {

// Moves the pointer to (x, y), clicks the primary button and types "a"; false when the display does not open.
bool send_click_and_key_a(const std::string& display, int x, int y);

}  // namespace tavimo::test
