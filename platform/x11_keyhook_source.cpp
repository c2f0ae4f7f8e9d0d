/*
 * Grabs the master keyboard through XInput 2 and passes its key events to a callback as key table
 * entries. The grab and its events use one connection, while modifiers() uses a second one behind
 * a mutex, so another thread can ask for held keys while dispatch waits. After install succeeds,
 * dispatch has to be called repeatedly to take in events, until remove gives the keyboard back.
 */
#include "platform/x11_keyhook_source.hpp"

#include <poll.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/input_tag.hpp"
#include "platform/key_table.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace tavimo::platform {
namespace {

// Left/right Ctrl, Alt, Shift, Win (evdev + 8).
constexpr std::array<int, 8> kModifierKeycodes = {37, 105, 64, 108, 50, 62, 133, 134};

class XiKeyGrab final : public X11KeyGrab {
public:
  XiKeyGrab(Display* events, Display* queries, int opcode) : d_(events), q_(queries), xi_(opcode) {
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      // The first master keyboard wins. 0 can stand for none because XInput 2 reserves that id for
      // "all devices".
      if (devices[i].use == XIMasterKeyboard && keyboard_ == 0) keyboard_ = devices[i].deviceid;
      if (std::string_view(devices[i].name).find("XTEST") != std::string_view::npos)
        xtest_.push_back(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
  }
  ~XiKeyGrab() override {
    XCloseDisplay(d_);
    XCloseDisplay(q_);
  }
  XiKeyGrab(const XiKeyGrab&) = delete;
  XiKeyGrab& operator=(const XiKeyGrab&) = delete;

  std::expected<void, std::string> install() override {
    if (keyboard_ == 0) return std::unexpected(std::string("no master keyboard"));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XIEventMask mask{keyboard_, sizeof bits, bits};
    const Status s = XIGrabDevice(d_, keyboard_, DefaultRootWindow(d_), CurrentTime, 0, XIGrabModeAsync,
                                  XIGrabModeAsync, False, &mask);
    XSync(d_, False);
    // A nonzero status means that the grab was refused, for example because another client already
    // holds the keyboard.
    if (s != GrabSuccess) return std::unexpected("XIGrabDevice " + std::to_string(s));
    return {};
  }

  void remove() override {
    if (keyboard_ == 0) return;
    XIUngrabDevice(d_, keyboard_, CurrentTime);
    // Sends the ungrab now; left in the output buffer, it would keep local windows without keys.
    XSync(d_, False);
  }

  void dispatch(core::Duration timeout, const std::function<void(const GrabbedKey&)>& on_key) override {
    // Events may already sit in Xlib's own queue, where poll on the socket would not see them, so
    // the wait is only for an empty queue.
    if (XPending(d_) == 0) {
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
      // A negative timeout would make poll wait without end, so it becomes 0. Fractions of a
      // millisecond are cut off.
      poll(&fd, 1, static_cast<int>(std::max<long long>(0, ms)));
    }
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != GenericEvent || e.xcookie.extension != xi_ || !XGetEventData(d_, &e.xcookie)) continue;
      const auto* device = static_cast<const XIDeviceEvent*>(e.xcookie.data);
      if (device->evtype == XI_KeyPress || device->evtype == XI_KeyRelease) {
        GrabbedKey key;
        key.up = device->evtype == XI_KeyRelease;
        const auto keycode = static_cast<std::uint32_t>(device->detail);
        // The range check comes before the cast, which would turn keycode 0x126 into 0x26 and find
        // the wrong row. A key without a row is still reported, with zeros for its codes.
        if (const KeyRow* row = keycode <= 0xFF ? key_by_x_keycode(static_cast<std::uint8_t>(keycode)) : nullptr) {
          key.virtual_key = row->virtual_key;
          key.scan = row->scan == kPauseScan ? 0x45 : row->scan;
          key.extended = row->e0;
        }
        // sourceid names the physical or XTEST device behind the event, while deviceid would name
        // the grabbed master.
        for (int id : xtest_) key.from_xtest = key.from_xtest || id == device->sourceid;
        // Needs from_xtest, so it has to follow the loop above.
        key.tagged = carries_input_tag(TaggedInput::Key, keycode, key.from_xtest, core::system_clock().now());
        on_key(key);
      }
      XFreeEventData(d_, &e.xcookie);
    }
  }

  std::array<bool, 8> modifiers() override {
    std::lock_guard lock(query_mutex_);
    char keys[32] = {};
    XQueryKeymap(q_, keys);
    std::array<bool, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      const int k = kModifierKeycodes[i];
      // Keycode 133 is byte 16, bit 5.
      out[i] = (keys[k / 8] & (1 << (k % 8))) != 0;
    }
    return out;
  }

private:
  Display* d_;
  Display* q_;
  int xi_;
  int keyboard_ = 0;
  std::vector<int> xtest_;
  std::mutex query_mutex_;
};

}  // namespace

std::unique_ptr<X11KeyGrab> make_x11_key_grab(const std::string& display_name) {
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  Display* events = XOpenDisplay(name);
  if (!events) return nullptr;
  Display* queries = XOpenDisplay(name);
  // The version is passed in as what this client wants, 2.0, and comes back as what the server
  // supports.
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!queries || !XQueryExtension(events, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(events, &major, &minor) != Success) {
    if (queries) XCloseDisplay(queries);
    XCloseDisplay(events);
    return nullptr;
  }
  // The grab object takes over both connections and closes them in its destructor.
  return std::make_unique<XiKeyGrab>(events, queries, opcode);
}

}  // namespace tavimo::platform
