/*
 * Opens a short-lived X connection per call, queues synthetic XTest events on it and flushes them
 * before closing. The result tells whether the display opened, not whether a window reacted.
 */
#include "tests/support/x_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavimo::test {
namespace {

template <typename Send>
bool with_display(const std::string& display, Send send) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  send(dpy);
  // Waits until the server has processed the queued requests; it does not wait for other clients
  // to handle the events.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

// Looks the key up in the server's current keyboard mapping; no modifier is pressed.
void tap_key(Display* dpy, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
}

}  // namespace

bool move_x_pointer(const std::string& display, int x, int y) {
  return with_display(display, [&](Display* dpy) { XTestFakeMotionEvent(dpy, -1, x, y, 0); });
}

bool press_x_tab(const std::string& display) {
  return with_display(display, [](Display* dpy) { tap_key(dpy, XK_Tab); });
}

bool send_click_and_key_a(const std::string& display, int x, int y) {
  return with_display(display, [&](Display* dpy) {
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    tap_key(dpy, XK_a);
  });
}

}  // namespace tavimo::test
