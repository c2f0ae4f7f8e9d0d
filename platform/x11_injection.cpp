/*
 * Sends input records to the X server as XTest events and tells whether windows belong to this
 * process. For a batch, inject_inputs lets the conversion turn each record into steps, and perform
 * sends those steps and notes them as injected input. The conversion makes no X calls but carries
 * wheel remainders and surrogate halves between records, so records must come in their true order.
 * Characters need keycodes bound on the fly, and these bindings outlive their batch. The ownership
 * checks read window properties and walk the window tree, up from the focus or down from a screen
 * point.
 */
#include "platform/x11_injection.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "platform/input_tag.hpp"
#include "platform/key_table.hpp"
#include "platform/x11_error_trap.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tavimo::platform {

namespace {

// Xlib returns format 32 data as an array of unsigned long, even where long has 64 bits, hence the
// cast. A property that is absent or of another type gives count 0 and so nullopt.
std::optional<unsigned long> window_cardinal(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count == 1)
    out = *reinterpret_cast<unsigned long*>(data);
  // Xlib allocates a buffer even for a property with no matching items, so this must run when the
  // checks above fail too.
  if (data) XFree(data);
  return out;
}

std::optional<std::string> window_client_machine(Display* d, Window w) {
  XTextProperty text{};
  if (!XGetWMClientMachine(d, w, &text) || !text.value) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(text.value), text.nitems);
  XFree(text.value);
  return out;
}

std::string this_host_name() {
  // The buffer is zeroed and its last byte is held back from gethostname, so a name that fills it
  // still ends in a null.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

}  // namespace

std::optional<bool> window_is_own(_XDisplay* display, unsigned long window, const std::string& hostname) {
  auto pid = window_cardinal(display, window, "_NET_WM_PID");
  // Kept apart from false: the tree walks go on to the next window on nullopt but stop at a
  // definite false.
  if (!pid) return std::nullopt;
  if (*pid != static_cast<unsigned long>(getpid())) return false;
  // Process ids are unique only within one host, so a remote client can show the same number as
  // ours. Its machine name tells the two apart.
  auto machine = window_client_machine(display, window);
  return !machine || *machine == hostname;
}

std::vector<std::uint64_t> own_viewable_windows(_XDisplay* display) {
  std::vector<std::uint64_t> out;
  const std::string host = this_host_name();
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) return out;
  // A window without a process id counts as not ours here, because value_or turns the nullopt into
  // false.
  auto viewable_own = [&](Window w) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable &&
           window_is_own(display, w, host).value_or(false);
  };
  for (unsigned i = 0; i < n; ++i) {
    if (viewable_own(children[i])) {
      out.push_back(children[i]);
      continue;
    }
    // A window manager's frame holds the client one level down.
    Window r = 0, p = 0, *inner = nullptr;
    unsigned m = 0;
    if (!XQueryTree(display, children[i], &r, &p, &inner, &m)) continue;
    for (unsigned j = 0; j < m; ++j)
      if (viewable_own(inner[j])) out.push_back(inner[j]);
    // XQueryTree leaves the list null for a window without children.
    if (inner) XFree(inner);
  }
  if (children) XFree(children);
  return out;
}

std::vector<std::uint64_t> own_viewable_windows_on(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return {};
  // Window ids belong to the server and not to the connection, so they still name the same windows
  // after this connection closes.
  auto out = own_viewable_windows(display);
  XCloseDisplay(display);
  return out;
}

std::optional<std::uint8_t> keycode_for_scan(std::uint16_t scan, bool extended) {
  const KeyRow* row = key_by_scan(scan, extended);
  if (!row) return std::nullopt;
  return x_keycode(*row);
}

// With size 1920, 0 gives 0, 32768 gives 960 (from 959.51) and 65535 gives 1919. The product is
// taken in double because 65535 × (size − 1) passes the 32-bit limit from size 32770 on. The early
// return for sizes up to 1 also keeps the upper bound of the last clamp from falling below 0.
std::int32_t root_pixel(std::int32_t a, std::int32_t size) {
  if (size <= 1) return 0;
  double v = std::round(static_cast<double>(std::clamp(a, 0, 65535)) * (size - 1) / 65535.0);
  return std::clamp(static_cast<std::int32_t>(v), 0, size - 1);
}

std::optional<std::uint8_t> x_button(std::uint8_t index) {
  // X uses buttons 4 to 7 for the wheel, so the extra buttons start at 8.
  static constexpr std::array<std::uint8_t, 5> kButtons = {1, 3, 2, 8, 9};
  if (index >= kButtons.size()) return std::nullopt;
  return kButtons[index];
}

std::optional<std::uint32_t> keysym_for(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // Only the printable Latin-1 ranges map to themselves: 0x41 stays 0x41, while U+20AC becomes
  // 0x010020AC. Control characters take the second form too, so 0x0A becomes 0x0100000A.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint32_t>(cp);
  return 0x01000000u + static_cast<std::uint32_t>(cp);
}

// The caller treats the results differently: nullopt ends the batch with the record uncounted,
// while an empty vector counts the record as sent though nothing is performed.
std::optional<std::vector<XTestStep>> XTestConversion::convert(const InjectionRecord& r) {
  using K = InjectionRecord::Kind;
  std::vector<XTestStep> out;
  // Adds the amount to the remainder and emits a press and release for each full 120. A rest of
  // 100 plus 50 gives one click and leaves 30; then −180 makes −150, one click the other way and a
  // rest of −30. Division truncates toward zero, so the rest keeps the sign of the total.
  auto clicks = [&](std::int32_t& rest, std::int32_t amount, std::uint8_t positive, std::uint8_t negative) {
    // Summed in 64 bits, since an amount near the 32-bit limit plus the rest could overflow.
    std::int64_t total = std::int64_t{rest} + amount;
    std::int64_t n = total / 120;
    rest = static_cast<std::int32_t>(total % 120);
    std::uint8_t button = n > 0 ? positive : negative;
    for (std::int64_t i = 0; i < (n > 0 ? n : -n); ++i) {
      out.push_back({XTestStep::Kind::Button, true, button, 0, 0, 0});
      out.push_back({XTestStep::Kind::Button, false, button, 0, 0, 0});
    }
  };
  switch (r.kind) {
    case K::Key: {
      auto keycode = keycode_for_scan(r.code, r.extended);
      if (!keycode) return std::nullopt;
      out.push_back({XTestStep::Kind::Key, r.down, *keycode, 0, 0, 0});
      break;
    }
    case K::Character: {
      std::uint16_t u = r.code;
      std::optional<char32_t> cp;
      if (u >= 0xD800 && u <= 0xDBFF) {
        // The release of a high half leaves the waiting one alone, so both orders work: high down,
        // high up, low down, low up, or both halves down before both go up. A second high half
        // replaces the first.
        if (r.down) high_surrogate_ = u;
        break;  // waits for its low half
      }
      if (u >= 0xDC00 && u <= 0xDFFF) {
        if (r.down && high_surrogate_) {
          // For 0xD83D and 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((char32_t{*high_surrogate_} - 0xD800) << 10) + (u - 0xDC00);
          // The high half is cleared just below, so the release of the low half could not rebuild
          // the code point. It is kept here so that press and release name the same keysym.
          held_pair_ = cp;
        } else if (!r.down && held_pair_) {
          // Taking the value out lets one press match one release; a repeated release of the low
          // half finds nothing and injects nothing.
          cp = std::exchange(held_pair_, std::nullopt);
        }
        high_surrogate_.reset();
        if (!cp) break;  // a lone surrogate injects nothing
      } else {
        // An ordinary character drops a waiting high half, which must not pair with a low half
        // that comes later.
        high_surrogate_.reset();
        cp = u;
      }
      if (auto sym = keysym_for(*cp)) out.push_back({XTestStep::Kind::Character, r.down, 0, 0, 0, *sym});
      break;
    }
    case K::RelativeMove: out.push_back({XTestStep::Kind::RelativeMotion, false, 0, r.x, r.y, 0}); break;
    case K::AbsoluteMove:
      out.push_back({XTestStep::Kind::Motion, false, 0, root_.left + root_pixel(r.x, root_.width),
                     root_.top + root_pixel(r.y, root_.height), 0});
      break;
    case K::Button: {
      auto button = x_button(r.button);
      if (!button) return std::nullopt;
      out.push_back({XTestStep::Kind::Button, r.down, *button, 0, 0, 0});
      break;
    }
    case K::VerticalWheel: clicks(vertical_rest_, r.x, 4, 5); break;
    // By X convention 6 scrolls left and 7 right, so the positive button is the higher one here,
    // unlike 4 and 5 for the vertical wheel.
    case K::HorizontalWheel: clicks(horizontal_rest_, r.x, 7, 6); break;
  }
  return out;
}

namespace {

// Left and right X keycodes of each modifier, which are the evdev codes plus 8: left Ctrl is 29 +
// 8 = 37. Either side being down sets the flag.
constexpr KeyCode kCtrlKeys[] = {37, 105}, kAltKeys[] = {64, 108}, kShiftKeys[] = {50, 62}, kWinKeys[] = {133, 134};

class X11Injection final : public InjectionBackend {
public:
  // Takes over the display and closes it in the destructor. The clock is held by reference, so it
  // must outlive this object.
  X11Injection(Display* display, const core::Clock& clock)
      : d_(display), root_(DefaultRootWindow(display)), clock_(clock), conversion_(screen()), mapping_(*this) {
    find_spare_keycodes();
    hostname_ = this_host_name();
  }
  ~X11Injection() override {
    {
      // The inner block ends the trap while the display is still open. The restore is needed
      // because the server keeps a changed keyboard mapping after the client that made it has
      // gone.
      X11ErrorTrap trap(d_);
      mapping_.restore();
    }
    XCloseDisplay(d_);
  }

  // Returns how many records were converted before the first that could not be. Steps of the
  // records before that one stay sent. An empty batch returns before the restore and leaves the
  // bindings as they are.
  std::size_t inject_inputs(std::span<const InjectionRecord> records) override {
    if (records.empty()) return 0;
    X11ErrorTrap trap(d_);  // errors fail the batch's calls, they never end the process
    mapping_.restore();
    conversion_.set_root(screen());
    std::size_t sent = 0;
    for (const auto& record : records) {
      auto steps = conversion_.convert(record);
      if (!steps) break;
      for (const auto& step : *steps) perform(step);
      ++sent;
    }
    // Pushes the buffered requests out without waiting for the server, so the count says what was
    // sent and not what the server accepted.
    XFlush(d_);
    return sent;
  }

  bool foreground_process_elevated() override { return false; }
  bool process_elevated() override { return false; }

  bool own_window_at_pointer(PointerTarget target) override {
    X11ErrorTrap trap(d_);
    switch (target.kind) {
      case PointerTarget::Kind::Foreground: return ours_upwards(foreground());
      // Also true when the pointer now rests on one of our windows, even if the target point lies
      // elsewhere.
      case PointerTarget::Kind::Point: return ours_at(target.x, target.y) || own_under_cursor();
      case PointerTarget::Kind::Cursor: return own_under_cursor();
    }
    return false;
  }

  ModifierFlags modifier_state() override {
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    auto down = [&](std::span<const KeyCode> codes) {
      // The map holds one bit per keycode: 37 is byte 4, bit 5.
      return std::ranges::any_of(codes, [&](KeyCode k) { return (keys[k / 8] >> (k % 8)) & 1; });
    };
    return {down(kCtrlKeys), down(kAltKeys), down(kShiftKeys), down(kWinKeys)};
  }

  VirtualScreen virtual_screen() override { return screen(); }

private:
  // Characters go through spare keycodes bound to their symbols. The bindings stay until the next batch
  // begins (or the back end goes): a client reads the key events after their MappingNotify and looks the
  // symbols up then, so a mapping put back at once would often show it an empty key. A client still
  // reading the previous batch's events when the next one starts can see the old symbols.
  class SpareMapping {
  public:
    explicit SpareMapping(X11Injection& owner) : owner_(owner) {}
    std::optional<KeyCode> bind(KeySym sym) {
      if (auto it = bound_.find(sym); it != bound_.end()) return it->second;
      if (owner_.spares_.empty()) return std::nullopt;
      if (bound_.size() == owner_.spares_.size()) restore();  // every spare in use: start another round
      // Spares are taken in order, so the number of bindings is also the index of the next free
      // one. With eight spares, the ninth distinct symbol first restores them all and then takes
      // index 0.
      const Spare& spare = owner_.spares_[bound_.size()];
      KeySym syms[2] = {sym, sym};  // both levels: no case conversion of a lone letter
      XChangeKeyboardMapping(owner_.d_, spare.keycode, 2, syms, 1);
      bound_[sym] = spare.keycode;
      return spare.keycode;
    }
    // Used for releases, which must reuse the keycode of their press and so never make a binding.
    std::optional<KeyCode> bound(KeySym sym) const {
      auto it = bound_.find(sym);
      return it == bound_.end() ? std::nullopt : std::optional<KeyCode>(it->second);
    }
    void restore() {
      if (bound_.empty()) return;
      XSync(owner_.d_, False);  // the server has handled the key events before their symbols go
      // The changed spares are the first bound_.size() entries, because bind fills them from index
      // 0 and the map is cleared as a whole.
      for (std::size_t i = 0; i < bound_.size(); ++i) {
        const Spare& spare = owner_.spares_[i];
        // A copy, because Xlib takes the symbols through a non-const pointer.
        std::vector<KeySym> syms = spare.original;
        XChangeKeyboardMapping(owner_.d_, spare.keycode, owner_.syms_per_keycode_, syms.data(), 1);
      }
      // In the destructor this round trip also brings in errors while the trap is still set.
      XSync(owner_.d_, False);
      bound_.clear();
    }

  private:
    X11Injection& owner_;
    std::map<KeySym, KeyCode> bound_;
  };

  struct Spare {
    KeyCode keycode;
    std::vector<KeySym> original;
  };

  VirtualScreen screen() const {
    return {0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
  }

  // Collects up to eight keycodes whose symbols are all empty, from the highest down. If there are
  // none, bind returns nullopt and character steps are dropped.
  void find_spare_keycodes() {
    int min = 0, max = 0;
    XDisplayKeycodes(d_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return;
    syms_per_keycode_ = per;
    for (int k = max; k >= min && spares_.size() < 8; --k) {
      // The table is flat, with `per` symbols for each keycode from `min` on: with min 8 and 7
      // symbols, keycode 10 starts at index 14.
      const KeySym* row = map + static_cast<std::size_t>(k - min) * per;
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; }))
        spares_.push_back({static_cast<KeyCode>(k), std::vector<KeySym>(row, row + per)});
    }
    XFree(map);
  }

  void perform(const XTestStep& step) {
    core::Instant now = clock_.now();
    switch (step.kind) {
      case XTestStep::Kind::Key:
        XTestFakeKeyEvent(d_, step.detail, step.down ? True : False, CurrentTime);
        record_injected_input(TaggedInput::Key, step.detail, now);
        break;
      case XTestStep::Kind::Button:
        XTestFakeButtonEvent(d_, step.detail, step.down ? True : False, CurrentTime);
        record_injected_input(TaggedInput::Button, step.detail, now);
        break;
      case XTestStep::Kind::Motion:
        XTestFakeMotionEvent(d_, DefaultScreen(d_), step.x, step.y, CurrentTime);
        record_injected_input(TaggedInput::Motion, 0, now);
        break;
      case XTestStep::Kind::RelativeMotion:
        XTestFakeRelativeMotionEvent(d_, step.x, step.y, CurrentTime);
        record_injected_input(TaggedInput::Motion, 0, now);
        break;
      case XTestStep::Kind::Character: {
        auto keycode = step.down ? mapping_.bind(step.keysym) : mapping_.bound(step.keysym);
        // Without a keycode the step is skipped and no tag is noted, yet its record still counts
        // as sent.
        if (!keycode) break;
        XTestFakeKeyEvent(d_, *keycode, step.down ? True : False, CurrentTime);
        // Tagged by the spare keycode and not the keysym, since the keycode is what the resulting
        // key event carries.
        record_injected_input(TaggedInput::Key, *keycode, now);
        break;
      }
    }
  }

  std::optional<bool> ours(Window w) { return window_is_own(d_, w, hostname_); }

  // Prefers the active window that a window manager publishes on the root and falls back to the
  // input focus. PointerRoot is a special value and not a window, so it becomes 0, which
  // ours_upwards answers with false.
  Window foreground() {
    if (auto active = cardinal_window(root_, "_NET_ACTIVE_WINDOW"); active && *active != 0) return *active;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    return focus == PointerRoot ? 0 : focus;
  }

  // Despite its name this asks for a property of type WINDOW; one of type CARDINAL gives nullopt.
  std::optional<Window> cardinal_window(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Window> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 1)
      out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
  }

  // The window or the nearest ancestor that names a process.
  bool ours_upwards(Window w) {
    // The focus may sit on an inner window that names no process, so the walk climbs until one
    // does. The depth limit bounds the number of server round trips.
    for (int depth = 0; w != 0 && w != root_ && depth < 32; ++depth) {
      if (auto mine = ours(w)) return *mine;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      w = parent;
    }
    return false;
  }

  // The top-level window at a root pixel (through a window manager's frame to its client).
  bool ours_at(std::int32_t x, std::int32_t y) {
    Window parent = root_;
    for (int depth = 0; depth < 32; ++depth) {
      int cx = 0, cy = 0;
      Window child = 0;
      // Translates the same root point at each level; `child` is the mapped child of `parent` that
      // contains it, or 0 when there is none. The first child that names a process decides.
      if (!XTranslateCoordinates(d_, root_, parent, x, y, &cx, &cy, &child) || child == 0) return false;
      if (auto mine = ours(child)) return *mine;
      parent = child;
    }
    return false;
  }

  bool own_under_cursor() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // XQueryPointer returns False when the pointer is on another screen.
    if (!XQueryPointer(d_, root_, &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    return ours_at(rx, ry);
  }

  // Must stay declared before conversion_, whose initialiser calls screen() and reads this
  // display.
  Display* d_;
  Window root_;
  const core::Clock& clock_;
  XTestConversion conversion_;
  std::vector<Spare> spares_;
  int syms_per_keycode_ = 1;
  std::string hostname_;
  SpareMapping mapping_;
};

}  // namespace

std::unique_ptr<InjectionBackend> make_x11_injection(std::string display_name, const core::Clock& clock) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  // Without the XTEST extension no step could be sent, so this counts as having no back end.
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11Injection>(display, clock);
}

std::unique_ptr<InjectionBackend> make_program_injection_backend() {
  if (auto x11 = make_x11_injection()) return x11;
  return make_unavailable_injection_backend();
}

}  // namespace tavimo::platform
