/*
 * Each call opens its own connection to the named display, injects its XTest events, waits with
 * XSync until the server has processed them and closes the connection again.
 */
#include "tests/app/ui/room/x11/x_pointer_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavimo::test {

bool move_x_pointer(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  // Screen −1 means the screen the pointer is on now.
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool press_x_tab(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const KeyCode tab = XKeysymToKeycode(dpy, XK_Tab);
  XTestFakeKeyEvent(dpy, tab, True, 0);
  XTestFakeKeyEvent(dpy, tab, False, 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace tavimo::test
