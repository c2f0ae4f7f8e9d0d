/*
 * Shows a popup window marked as belonging to this process and reports the events it receives
 * until asked to stop. Everything runs on the calling thread over one connection. on_created is
 * called once, with the outcome of the setup, before on_event is called at all. Marking, event
 * selection, mapping and focus follow each other in that order, since each must be in place for
 * the next to be useful.
 */
#include "platform/x11_test_window.hpp"

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <string_view>
#include <vector>

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

namespace tavimo::platform {
namespace {

// Read once at the start, so a device added later is not recognised.
std::vector<int> xtest_devices(Display* d) {
  std::vector<int> out;
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
  for (int i = 0; i < n; ++i)
    if (std::string_view(devices[i].name).find("XTEST") != std::string_view::npos) out.push_back(devices[i].deviceid);
  if (devices) XIFreeDeviceInfo(devices);
  return out;
}

// Writes the two properties that window_is_own compares, the process id and the host name.
void mark_as_ours(Display* d, Window w, const std::string& title) {
  // Xlib reads format 32 data from unsigned long elements, so a 32-bit variable would be too small
  // where long has 64 bits.
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    XTextProperty text{};
    char* list[] = {host};
    if (XStringListToTextProperty(list, 1, &text)) {
      XSetWMClientMachine(d, w, &text);
      XFree(text.value);
    }
  }
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
}

// The pixel value of a colour depends on the visual, so the server allocates it from full 16-bit
// channels. White is the fallback when that fails.
unsigned long magenta(Display* d) {
  XColor colour{};
  colour.red = 0xFFFF;
  colour.green = 0;
  colour.blue = 0xFFFF;
  if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &colour)) return colour.pixel;
  return WhitePixel(d, DefaultScreen(d));
}

InputEventRecord::Kind xi_kind(int evtype) {
  using K = InputEventRecord::Kind;
  switch (evtype) {
    case XI_KeyPress: return K::KeyDown;
    case XI_KeyRelease: return K::KeyUp;
    case XI_ButtonPress: return K::ButtonDown;
    case XI_ButtonRelease: return K::ButtonUp;
    case XI_Motion: return K::PointerMotion;
    case XI_FocusIn:
    case XI_FocusOut: return K::FocusChange;
    default: return K::Other;
  }
}

}  // namespace

void run_x11_test_window(const std::string& display_name, TestWindowPlacement placement, const std::string& title,
                         const std::function<void(bool created, bool foreground)>& on_created,
                         const std::function<void(const InputEventRecord&)>& on_event,
                         const std::function<bool()>& stop_requested) {
  Display* d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  int xi = 0, event = 0, error = 0;
  if (!d || !XQueryExtension(d, "XInputExtension", &xi, &event, &error)) {
    if (d) XCloseDisplay(d);
    on_created(false, false);
    return;
  }
  int major = 2, minor = 0;
  // Announces the XInput 2 version this client uses, before its first other XInput 2 request.
  XIQueryVersion(d, &major, &minor);
  const std::vector<int> xtest = xtest_devices(d);

  XSetWindowAttributes attributes{};
  attributes.background_pixel = magenta(d);
  attributes.border_pixel = BlackPixel(d, DefaultScreen(d));
  attributes.override_redirect = True;  // a popup: no frame, kept where it is put
  attributes.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask;
  // The border is part of the placement's size, as a bordered popup's is.
  constexpr unsigned kBorder = 1;
  // X draws the border outside the given size, so a width of 200 becomes 198 inside plus two
  // border pixels. X refuses a size of zero, so small placements get 1.
  const unsigned inner_width = placement.width > 2 * kBorder ? placement.width - 2 * kBorder : 1;
  const unsigned inner_height = placement.height > 2 * kBorder ? placement.height - 2 * kBorder : 1;
  Window w = XCreateWindow(d, DefaultRootWindow(d), placement.left, placement.top, inner_width, inner_height,
                           kBorder, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWEventMask, &attributes);
  if (!w) {
    XCloseDisplay(d);
    on_created(false, false);
    return;
  }
  // Done before mapping, so a search for viewable windows of this process never meets this one
  // unmarked.
  mark_as_ours(d, w, title);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion}) XISetMask(bits, type);
  // Master devices only: asking for the slave devices as well would report the same input twice.
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, w, &mask, 1);
  XMapRaised(d, w);
  // Wait until it is mapped: the focus can only go to a viewable window.
  for (XEvent e;;) {
    // Takes only structure events of this window and leaves others, such as an early Expose,
    // queued for the main loop.
    XWindowEvent(d, w, StructureNotifyMask, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XRaiseWindow(d, w);
  Window focus = 0;
  int revert = 0;
  // The server handles the requests of a connection in order, so this answer already reflects the
  // focus change asked for above.
  XGetInputFocus(d, &focus, &revert);
  on_created(true, focus == w);

  // Without a stop function the loop has no end.
  while (!stop_requested || !stop_requested()) {
    if (XPending(d) == 0) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      // The wait is cut to 100 ms so that a stop request is noticed even when no events arrive.
      poll(&fd, 1, 100);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    InputEventRecord record;
    if (e.type == GenericEvent && e.xcookie.extension == xi && XGetEventData(d, &e.xcookie)) {
      const auto* device = static_cast<const XIDeviceEvent*>(e.xcookie.data);
      record.kind = xi_kind(device->evtype);
      // The detail is the keycode or the button number; motion leaves it at its default.
      if (record.kind != InputEventRecord::Kind::PointerMotion) record.detail = static_cast<std::uint32_t>(device->detail);
      for (int id : xtest) record.from_xtest = record.from_xtest || id == device->sourceid;
      XFreeEventData(d, &e.xcookie);
    } else if (e.type == Expose) {
      record.kind = InputEventRecord::Kind::Exposed;
    } else if (e.type == FocusIn || e.type == FocusOut) {
      record.kind = InputEventRecord::Kind::FocusChange;
    }
    // Events that match no branch are reported too, with the record's default values.
    on_event(record);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

}  // namespace tavimo::platform
