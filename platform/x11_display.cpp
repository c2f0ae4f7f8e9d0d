/*
 * Answers questions about monitors, windows and screen pixels through Xlib and RandR, and keeps X
 * protocol errors from ending the process. Each query opens its own connection, reads what it
 * needs and closes it, so queries share no X state. Errors from any connection in the process
 * reach one handler, which gives them to a trap registered for that display or else logs them at a
 * limited rate. The handler goes in before a connection is opened, since Xlib's default one exits
 * the program.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/display.hpp"
#include "platform/x11_error_trap.hpp"

namespace tavimo::platform {
namespace {

constexpr const char* kXError = "erro do X11 ignorado";
constexpr const char* kNoImage = "XGetImage falhou";
constexpr const char* kNoDisplay = "sem servidor X";

// ---- error handler ----

std::atomic<const core::Clock*> g_error_clock{nullptr};
// Tested on its own before any subtraction: now - INT64_MIN would overflow for a non-negative now.
constexpr std::int64_t kNeverLogged = INT64_MIN;
std::atomic<std::int64_t> g_last_error_log_ns{kNeverLogged};
std::atomic<std::uint64_t> g_errors_since_log{0};

std::int64_t to_ns(core::Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Lives on the heap so that its address in g_traps stays the same for the whole life of the trap.
struct X11ErrorTrap::Slot {
  Display* display = nullptr;
  std::optional<std::uint8_t> first_error;
};

namespace {

// Guards the list and also first_error in each slot, as the handler may run on a different thread
// from the trap's owner.
std::mutex g_trap_mutex;
std::vector<X11ErrorTrap::Slot*> g_traps;

bool trap_error(Display* display, std::uint8_t code) {
  std::lock_guard lock(g_trap_mutex);
  auto it = std::find_if(g_traps.begin(), g_traps.end(), [&](const X11ErrorTrap::Slot* s) { return s->display == display; });
  if (it == g_traps.end()) return false;
  // Later errors are swallowed but not recorded, so the cause is not hidden by its consequences;
  // clear() makes room for a new one.
  if (!(*it)->first_error) (*it)->first_error = code;
  return true;
}

// Logs at most about one untrapped error a second, and the next line tells how many were held
// back. From a fresh start, errors at 0, 0.3, 0.6 and 1.2 s give two lines: the first with
// suppressed 0, the one at 1.2 s with suppressed 2. The return value is ignored by Xlib.
int on_x_error(Display* display, XErrorEvent* event) {
  if (trap_error(display, event->error_code)) return 0;
  const core::Clock* clock = g_error_clock.load(std::memory_order_acquire);
  std::uint64_t suppressed = g_errors_since_log.fetch_add(1, std::memory_order_relaxed);
  std::int64_t now = to_ns(clock ? clock->now() : core::system_clock().now());
  std::int64_t last = g_last_error_log_ns.load(std::memory_order_relaxed);
  constexpr std::int64_t kSecond = 1'000'000'000;
  // A clock that went backwards (now < last) does not hold the line back, or logging could stay
  // silent for a long time.
  if (last != kNeverLogged && now >= last && now - last < kSecond) return 0;
  // When several threads get here together, the exchange lets one of them log and the others
  // leave.
  if (!g_last_error_log_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return 0;
  g_errors_since_log.store(0, std::memory_order_relaxed);
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  core::log::warn(kXError, {{"err", std::string(text)},
                            {"request", static_cast<unsigned>(event->request_code)},
                            {"resource", fmt::format("{:#x}", event->resourceid)},
                            {"suppressed", suppressed}});
  return 0;
}

void ensure_error_handler() {
  static const bool installed = [] {
    const core::Clock* none = nullptr;
    // Succeeds only while no clock is set. If install_x11_error_handler() has stored its clock
    // first, that clock stays and that function installs the handler itself.
    if (g_error_clock.compare_exchange_strong(none, &core::system_clock())) XSetErrorHandler(on_x_error);
    return true;
  }();
  (void)installed;
}

// ---- connection and properties ----

class Connection {
public:
  explicit Connection(const std::string& name) {
    ensure_error_handler();
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  }
  ~Connection() {
    if (display_) XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }
  Window root() const { return DefaultRootWindow(display_); }
  // False makes the server create a missing atom, so comparing against the result is meaningful
  // even if no window uses it yet.
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

private:
  Display* display_ = nullptr;
};

// Owns the buffer that XGetWindowProperty allocates: it is freed with XFree once, as a move
// empties the source and copying is deleted.
struct Property {
  bool ok = false;  // the request succeeded (the window exists); the property may still be absent
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;

  Property() = default;
  Property(Property&& o) noexcept : ok(o.ok), type(o.type), format(o.format), count(o.count), data(o.data) {
    o.data = nullptr;
  }
  Property(const Property&) = delete;
  ~Property() {
    if (data) XFree(data);
  }
  bool present() const { return ok && type != None; }
  std::string_view bytes() const {
    return data ? std::string_view(reinterpret_cast<const char*>(data), count * (format / 8)) : std::string_view();
  }
  // Format-32 items arrive as longs.
  const unsigned long* longs() const { return format == 32 ? reinterpret_cast<const unsigned long*>(data) : nullptr; }
};

// The length counts 32-bit units, so 1 << 20 allows up to 4 MiB. If the property has another type
// than asked for, Xlib still reports Success with the real type and no items, which is why callers
// check type or count besides ok.
Property get_property(Display* d, Window w, Atom name, Atom type) {
  Property p;
  unsigned long after = 0;
  int status = XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &p.type, &p.format, &p.count, &after, &p.data);
  p.ok = status == Success;
  // After a failed request the outputs mean nothing, so they are reset before the destructor could
  // free data.
  if (!p.ok) {
    p.data = nullptr;
    p.type = None;
  }
  return p;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  // Latin-1 byte values equal their Unicode code points: 0xE9 becomes U+00E9, the bytes C3 A9.
  for (unsigned char c : in) core::append_utf8(out, c);
  return out;
}

// _NET_WM_NAME, else WM_NAME in its own encoding; "" for a window without either, none when it is gone.
std::optional<std::string> read_title(const Connection& c, Window w) {
  Display* d = c.get();
  Atom utf8 = c.atom("UTF8_STRING");
  Property net = get_property(d, w, c.atom("_NET_WM_NAME"), utf8);
  if (!net.ok) return std::nullopt;
  if (net.type == utf8 && net.format == 8) return core::to_valid_utf8(net.bytes());
  Property wm = get_property(d, w, XA_WM_NAME, AnyPropertyType);
  if (!wm.ok) return std::nullopt;
  if (!wm.present() || wm.format != 8) return std::string();
  if (wm.type == XA_STRING) return latin1_to_utf8(wm.bytes());
  if (wm.type != utf8) {
    XTextProperty prop{wm.data, wm.type, wm.format, wm.count};
    char** list = nullptr;
    int n = 0;
    // Negative results are errors; a positive one counts characters that could not be converted,
    // and the text is still usable. Only the first string of the list is taken.
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= Success && list && n > 0) {
      std::string out = core::to_valid_utf8(list[0]);
      XFreeStringList(list);
      return out;
    }
    if (list) XFreeStringList(list);
  }
  // Reached for UTF8_STRING and for encodings that Xlib could not convert; invalid bytes are
  // repaired rather than the title dropped.
  return core::to_valid_utf8(wm.bytes());
}

// The class half of WM_CLASS ("instance\0class\0").
std::optional<std::string> read_app_name(const Connection& c, Window w) {
  Property p = get_property(c.get(), w, XA_WM_CLASS, XA_STRING);
  if (!p.ok) return std::nullopt;
  if (!p.present() || p.format != 8) return std::string();
  std::string_view all = p.bytes();
  // For "xterm\0XTerm\0" the null is at 5, the rest is "XTerm\0", and cutting at its null leaves
  // "XTerm". A value without any null has no class half and gives "".
  std::size_t nul = all.find('\0');
  if (nul == std::string_view::npos) return std::string();
  std::string_view cls = all.substr(nul + 1);
  if (std::size_t end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);
  return latin1_to_utf8(cls);
}

// The client sets this property about itself, so a window may have none; that gives none, just as
// a vanished window does.
std::optional<std::uint32_t> read_pid(const Connection& c, Window w) {
  Property p = get_property(c.get(), w, c.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!p.present() || p.count < 1 || !p.longs()) return std::nullopt;
  return static_cast<std::uint32_t>(p.longs()[0]);
}

// None means the window could not be read; a window that merely lacks the property is not hidden
// and gives false.
std::optional<bool> read_hidden(const Connection& c, Window w) {
  Property p = get_property(c.get(), w, c.atom("_NET_WM_STATE"), XA_ATOM);
  if (!p.ok) return std::nullopt;
  if (!p.longs()) return false;
  Atom hidden = c.atom("_NET_WM_STATE_HIDDEN");
  for (unsigned long i = 0; i < p.count; ++i)
    if (p.longs()[i] == hidden) return true;
  return false;
}

// Windows can vanish between two requests, so each field is filled on its own. Without attrs the
// entry keeps its handle and whatever the property reads returned, but has no minimised state or
// bounds.
WindowEntry read_window(const Connection& c, Window w, const std::optional<XWindowAttributes>& attrs) {
  WindowEntry e;
  e.handle = w;
  e.title = read_title(c, w);
  e.app_name = read_app_name(c, w);
  e.pid = read_pid(c, w);
  if (attrs) {
    if (auto hidden = read_hidden(c, w)) e.minimised = *hidden || attrs->map_state == IsUnmapped;
    int x = 0;
    int y = 0;
    Window child = None;
    // attrs->x and y are relative to the parent, often a window manager's frame, so the origin is
    // translated to the root instead. An 800x600 window at 100,50 gives 100, 50, 900, 650.
    if (XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child)) {
      e.frame_bounds = WindowRect{x, y, x + attrs->width, y + attrs->height};
    }
  }
  return e;
}

// For a destroyed window the server sends an error, which goes through the error handler, and the
// call returns 0.
std::optional<XWindowAttributes> attributes(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  return a;
}

// ---- monitors ----

struct ScreenResources {
  XRRScreenResources* res = nullptr;
  ~ScreenResources() {
    if (res) XRRFreeScreenResources(res);
  }
};

// Follows output to CRTC to mode id, then looks the id up in the resource list. An output that is
// connected but switched off has no CRTC and so no rate.
std::optional<double> output_refresh(Display* d, XRRScreenResources* res, RROutput output) {
  XRROutputInfo* info = XRRGetOutputInfo(d, res, output);
  if (!info) return std::nullopt;
  RRCrtc crtc = info->crtc;
  XRRFreeOutputInfo(info);
  if (crtc == None) return std::nullopt;
  XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, crtc);
  if (!ci) return std::nullopt;
  RRMode mode = ci->mode;
  XRRFreeCrtcInfo(ci);
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& m = res->modes[i];
    if (m.id != mode) continue;
    // Xvfb's modes carry no clock or totals: no refresh.
    if (m.dotClock == 0 || m.hTotal == 0 || m.vTotal == 0) return std::nullopt;
    // Pixels per second over pixels per frame, blanking included: 148500000 / (2200 * 1125) = 60
    // Hz.
    return static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * static_cast<double>(m.vTotal));
  }
  return std::nullopt;
}

std::optional<std::string> output_edid_name(const Connection& c, RROutput output) {
  // True only looks the atom up: if nobody has created "EDID", no output can carry it.
  Atom edid = XInternAtom(c.get(), "EDID", True);
  if (edid == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is again in 32-bit units: 64 of them are 256 bytes, enough for the 128-byte base
  // block that edid_monitor_name() reads.
  if (XRRGetOutputProperty(c.get(), output, edid, 0, 64, False, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> name;
  if (data && format == 8) name = edid_monitor_name(std::span<const std::uint8_t>(data, count));
  if (data) XFree(data);
  return name;
}

// Holds nothing but the display name; an empty one makes Xlib use the DISPLAY variable.
class X11Display final : public DisplayFacility {
public:
  explicit X11Display(std::string name) : name_(std::move(name)) {}

  std::optional<std::vector<MonitorEntry>> monitors() override {
    Connection c(name_);
    if (!c) return std::nullopt;
    Display* d = c.get();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // XRRGetMonitors needs RandR 1.5, so 1.4 is turned down and 1.5 or 2.0 pass.
    if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
        (major < 1 || (major == 1 && minor < 5)))
      return std::nullopt;
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, c.root(), True, &n);
    if (!list) return std::nullopt;
    // The Current variant returns what the server already knows instead of probing the outputs
    // again. If it fails, the monitors are still listed, without refresh rates.
    ScreenResources res{XRRGetScreenResourcesCurrent(d, c.root())};
    const Visual* visual = DefaultVisual(d, DefaultScreen(d));
    std::vector<MonitorEntry> out;
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = list[i];
      MonitorEntry e;
      e.handle = m.name;
      if (char* atom_name = XGetAtomName(d, m.name)) {
        e.device_name = core::to_valid_utf8(atom_name);
        XFree(atom_name);
      }
      e.x = m.x;
      e.y = m.y;
      if (m.width >= 0) e.width = static_cast<std::uint32_t>(m.width);
      if (m.height >= 0) e.height = static_cast<std::uint32_t>(m.height);
      e.primary = m.primary != 0;
      if (visual) e.bits_per_color = static_cast<std::uint32_t>(visual->bits_per_rgb);
      // A monitor may span several outputs; the first stands for all of them in rate and name.
      if (m.noutput > 0) {
        if (res.res) e.refresh_hz = output_refresh(d, res.res, m.outputs[0]);
        e.friendly_name = output_edid_name(c, m.outputs[0]);
      }
      out.push_back(std::move(e));
    }
    XRRFreeMonitors(list);
    return out;
  }

  std::optional<std::vector<WindowEntry>> windows() override {
    Connection c(name_);
    if (!c) return std::nullopt;
    Display* d = c.get();
    std::vector<Window> ids;
    Property clients = get_property(d, c.root(), c.atom("_NET_CLIENT_LIST"), XA_WINDOW);
    // The type is checked because a mismatched property arrives as present but empty, and would
    // otherwise pass for a desktop with no windows.
    if (clients.present() && clients.type == XA_WINDOW && clients.longs()) {
      ids.assign(clients.longs(), clients.longs() + clients.count);
    } else {
      // No window manager: the root's mapped children that are drawn and managed windows.
      Window root_ret = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, c.root(), &root_ret, &parent, &children, &n)) return std::nullopt;
      for (unsigned int i = 0; i < n; ++i) {
        auto a = attributes(d, children[i]);
        // override_redirect marks windows that bypass the window manager, such as menus and
        // tooltips; InputOnly windows have no pixels.
        if (a && a->map_state != IsUnmapped && a->c_class == InputOutput && !a->override_redirect)
          ids.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    std::vector<WindowEntry> out;
    out.reserve(ids.size());
    for (Window w : ids) out.push_back(read_window(c, w, attributes(d, w)));
    return out;
  }

  std::optional<WindowEntry> window(std::uint64_t handle) override {
    Connection c(name_);
    // X ids fit in 32 bits and 0 is None, so other handles are turned away before a request is
    // made.
    if (!c || handle == 0 || handle > 0xffffffffu) return std::nullopt;
    auto a = attributes(c.get(), static_cast<Window>(handle));
    if (!a) return std::nullopt;
    return read_window(c, static_cast<Window>(handle), a);
  }

  std::expected<RgbaImage, std::string> screen_image(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                     std::uint32_t height) override {
    Connection c(name_);
    if (!c) return std::unexpected(kNoDisplay);
    // With both sides at the limit, the pixel buffer below takes 32768 * 32768 * 4 bytes, 4 GiB.
    if (width == 0 || height == 0 || width > 32768 || height > 32768) return std::unexpected(kNoImage);
    // A rectangle that reaches outside the root is a BadMatch error, which the handler absorbs;
    // the call then returns null.
    XImage* img = XGetImage(c.get(), c.root(), x, y, width, height, AllPlanes, ZPixmap);
    if (!img) return std::unexpected(kNoImage);
    RgbaImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // Scales a channel of any width to 0-255. With mask 0xF800 the shift is 11 and max is 31, so a
    // raw 31 gives 255 and 16 gives 16 * 255 / 31 = 131. An 8-bit channel comes out unchanged.
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      if (mask == 0) return 0;
      int shift = __builtin_ctzl(mask);
      unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t row = 0; row < height; ++row) {
      for (std::uint32_t col = 0; col < width; ++col) {
        unsigned long p = XGetPixel(img, static_cast<int>(col), static_cast<int>(row));
        *dst++ = channel(p, img->red_mask);
        *dst++ = channel(p, img->green_mask);
        *dst++ = channel(p, img->blue_mask);
        *dst++ = 255;
      }
    }
    XDestroyImage(img);
    return out;
  }

private:
  std::string name_;
};

}  // namespace

// Searches the four 18-byte descriptors of the base block for the one tagged 0xFC, the monitor
// name. The last ends at 108 + 18 = 126, so the size check covers every read.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid) {
  if (edid.size() < 128) return std::nullopt;
  for (std::size_t off : {54u, 72u, 90u, 108u}) {
    const std::uint8_t* b = edid.data() + off;
    if (b[0] != 0 || b[1] != 0 || b[2] != 0 || b[3] != 0xFC) continue;
    std::string name;
    // The text fills bytes 5 to 17, at most 13 characters, and a newline ends a shorter one. Bytes
    // beyond ASCII become U+FFFD.
    for (int i = 5; i < 18 && b[i] != 0x0A; ++i) core::append_utf8(name, b[i] < 0x80 ? b[i] : 0xFFFD);
    std::string_view t = core::trim_white_space(name);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::unique_ptr<DisplayFacility> make_x11_display(std::string display_name) {
  return std::make_unique<X11Display>(std::move(display_name));
}

// Built on first use and shared from then on; the reference stays valid until static destruction
// at exit.
DisplayFacility& default_display() {
  static X11Display display{std::string()};
  return display;
}

// The display must match the one the errors arrive on, since trap_error() finds the slot by that
// pointer.
X11ErrorTrap::X11ErrorTrap(_XDisplay* display) : slot_(new Slot{display, std::nullopt}) {
  ensure_error_handler();
  std::lock_guard lock(g_trap_mutex);
  g_traps.push_back(slot_);
}

X11ErrorTrap::~X11ErrorTrap() {
  {
    // The slot leaves the list under the lock before it is deleted, so the handler cannot reach
    // freed memory.
    std::lock_guard lock(g_trap_mutex);
    std::erase(g_traps, slot_);
  }
  delete slot_;
}

// Xlib reports errors only when it reads them from the server, so requests still in flight are not
// covered until the caller has synchronised, for instance with XSync.
std::optional<std::uint8_t> X11ErrorTrap::error() const {
  std::lock_guard lock(g_trap_mutex);
  return slot_->first_error;
}

void X11ErrorTrap::clear() {
  std::lock_guard lock(g_trap_mutex);
  slot_->first_error.reset();
}

// Keeps a pointer to the clock, which therefore has to outlive any later X error. The clock is
// stored before ensure_error_handler() so that the system clock does not take its place, and the
// final call takes the handler back if other code replaced it.
void install_x11_error_handler(const core::Clock& clock) {
  g_error_clock.store(&clock, std::memory_order_release);
  g_last_error_log_ns.store(kNeverLogged, std::memory_order_relaxed);  // a new clock, a new time base
  ensure_error_handler();
  XSetErrorHandler(on_x_error);
}

}  // namespace tavimo::platform
