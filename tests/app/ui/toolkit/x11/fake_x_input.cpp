/*
 * Opens its own connection to the X server for each call and queues the faked events on it.
 */
#include "tests/app/ui/toolkit/x11/fake_x_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavimo::test {

bool send_click_and_key_a(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XTestFakeButtonEvent(dpy, 1, True, 0);
  XTestFakeButtonEvent(dpy, 1, False, 0);
  KeyCode a = XKeysymToKeycode(dpy, XK_a);
  XTestFakeKeyEvent(dpy, a, True, 0);
  XTestFakeKeyEvent(dpy, a, False, 0);
  // Sends the queued requests and waits until the server has processed them, before the connection
  // closes.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace tavimo::test
