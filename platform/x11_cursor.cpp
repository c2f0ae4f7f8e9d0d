/*
 * Polls the pointer over an X connection of its own and keeps the last cursor image with its
 * serial. Each query() drains the queued events, refetches the image if one of them announced a
 * new cursor, then asks for the position. The serial it returns is the handle that picture()
 * expects.
 */
#include "platform/x11_cursor.hpp"

#include <algorithm>

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace tavimo::platform {
namespace {

class X11CursorSource final : public CursorSource {
public:
  X11CursorSource(Display* display, int fixes_event)
      : d_(display), root_(DefaultRootWindow(display)), fixes_event_(fixes_event) {
    XFixesSelectCursorInput(d_, root_, XFixesDisplayCursorNotifyMask);
    // No reply is awaited here, so the selection would otherwise sit in Xlib's output buffer.
    XFlush(d_);
  }
  ~X11CursorSource() override { XCloseDisplay(d_); }
  X11CursorSource(const X11CursorSource&) = delete;
  X11CursorSource& operator=(const X11CursorSource&) = delete;

  std::optional<CursorState> query() override {
    // True on the first query, and again after a failed fetch, so a missing image is retried each
    // time.
    bool changed = !picture_;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == fixes_event_ + XFixesCursorNotify) changed = true;
    }
    if (changed) fetch();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // False when the pointer is on another screen of the display.
    if (!XQueryPointer(d_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return CursorState{rx, ry, picture_ && !hidden_, serial_};
  }

  std::optional<CursorPicture> picture(std::uint64_t handle) override {
    // A handle from before the latest fetch no longer matches, so an old serial does not get the
    // new image.
    if (!picture_ || handle != serial_) return std::nullopt;
    return picture_;
  }

private:
  void fetch() {
    XFixesCursorImage* image = XFixesGetCursorImage(d_);
    if (!image) {
      picture_.reset();
      return;
    }
    CursorPicture p;
    p.width = image->width;
    p.height = image->height;
    p.hotspot_x = image->xhot;
    p.hotspot_y = image->yhot;
    const std::size_t count = std::size_t{p.width} * p.height;
    p.rgba = cursor_argb_to_rgba({image->pixels, count}, p.width, p.height);
    hidden_ = true;
    // Alpha is every fourth byte: for two pixels the loop looks at indexes 3 and 7, and one
    // non-zero value makes the cursor visible.
    for (std::size_t i = 3; i < p.rgba.size(); i += 4)
      if (p.rgba[i] != 0) {
        hidden_ = false;
        break;
      }
    serial_ = image->cursor_serial;
    XFree(image);
    picture_ = std::move(p);
  }

  Display* d_;
  Window root_;
  int fixes_event_;
  std::optional<CursorPicture> picture_;
  std::uint64_t serial_ = 0;
  bool hidden_ = true;
};

}  // namespace

std::unique_ptr<CursorSource> make_x11_cursor_source(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  int event = 0, error = 0;
  if (!XFixesQueryExtension(display, &event, &error)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11CursorSource>(display, event);
}

}  // namespace tavimo::platform
