/*
 * Paints a test pattern on an X display and, over a separate connection, acts on another program's
 * window there: finding it by process id, moving and clicking the pointer, and reading its pixels
 * back from the screen. The pattern runs on its own thread, which has its display connection to
 * itself from the moment it starts until the destructor has joined it. Window coordinates are
 * translated to root coordinates before pointer input or capture, since both work on the whole
 * screen.
 */
#include "testing/demo/x_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace tavimo::demo {
namespace {

using namespace std::chrono_literals;

// Segments a..g of a seven-segment digit, bit 0 = a (top), clockwise, g in the middle.
constexpr std::uint8_t kSegmentsOf[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

struct DigitBox {
  int width = 36;
  int height = 64;
  int stroke = 7;
};

// Fills one rectangle per lit segment inside a box whose top left corner is (x, y). Nothing is
// erased, so the caller has to clear the background first.
void draw_digit(Display* d, Drawable w, GC gc, int x, int y, int digit, const DigitBox& b) {
  const int half = b.height / 2;
  if (digit == 1) {  // one bar in the middle of its box, so "01" does not read as "0 1"
    XFillRectangle(d, w, gc, x + (b.width - b.stroke) / 2, y, static_cast<unsigned>(b.stroke),
                   static_cast<unsigned>(b.height));
    return;
  }
  const std::uint8_t on = kSegmentsOf[digit % 10];
  // Listed in the same a..g order as the bits of kSegmentsOf, since the loop below uses bit s to
  // choose rectangle s; the two must change together.
  const XRectangle segments[7] = {
      {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(b.width), static_cast<unsigned short>(b.stroke)},
      {static_cast<short>(x + b.width - b.stroke), static_cast<short>(y), static_cast<unsigned short>(b.stroke), static_cast<unsigned short>(half)},
      {static_cast<short>(x + b.width - b.stroke), static_cast<short>(y + half), static_cast<unsigned short>(b.stroke), static_cast<unsigned short>(half)},
      {static_cast<short>(x), static_cast<short>(y + b.height - b.stroke), static_cast<unsigned short>(b.width), static_cast<unsigned short>(b.stroke)},
      {static_cast<short>(x), static_cast<short>(y + half), static_cast<unsigned short>(b.stroke), static_cast<unsigned short>(half)},
      {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(b.stroke), static_cast<unsigned short>(half)},
      {static_cast<short>(x), static_cast<short>(y + half - b.stroke / 2), static_cast<unsigned short>(b.width), static_cast<unsigned short>(b.stroke)},
  };
  for (int s = 0; s < 7; ++s)
    if (on & (1u << s)) XFillRectangle(d, w, gc, segments[s].x, segments[s].y, segments[s].width, segments[s].height);
}

// "0123:45" style text of digits and separators: ':' and '.' as small squares.
void draw_text(Display* d, Drawable w, GC gc, int x, int y, const std::string& text, const DigitBox& b) {
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      draw_digit(d, w, gc, x, y, c - '0', b);
      // The pen moves by the box plus two strokes of gap: with width 68 and stroke 12, a digit
      // takes 92 pixels and a separator 36.
      x += b.width + b.stroke * 2;
    } else if (c == ':') {
      XFillRectangle(d, w, gc, x, y + b.height / 4, b.stroke, b.stroke);
      XFillRectangle(d, w, gc, x, y + b.height * 3 / 4 - b.stroke, b.stroke, b.stroke);
      x += b.stroke * 3;
    } else if (c == '.') {
      XFillRectangle(d, w, gc, x, y + b.height - b.stroke, b.stroke, b.stroke);
      x += b.stroke * 3;
    } else {
      // Other characters draw nothing and leave a blank one box wide.
      x += b.width;
    }
  }
}

// Packs the bytes as 0xRRGGBB, so kShape becomes 0xFF8000. This presumes a visual with red in bits
// 16 to 23, the same layout that picture_of unpacks.
unsigned long pixel_of(const std::uint8_t (&rgb)[3]) {
  return (static_cast<unsigned long>(rgb[0]) << 16) | (static_cast<unsigned long>(rgb[1]) << 8) | rgb[2];
}

std::string wall_clock_text() {
  // Seconds and milliseconds both come from this one reading; two readings could fall on either
  // side of a second and show a time that never was.
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

}  // namespace

// Tests by opening a real connection and closing it at once, so the answer holds only for the
// moment of the call.
bool display_reachable(const std::string& display) {
  if (display.empty()) return false;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

// Lives on the heap, so the raw pointer held by the painter thread stays valid when the owning
// unique_ptr moves into the TestPattern.
struct TestPattern::State {
  Display* display = nullptr;
  Window window = 0;
  std::atomic<bool> stop{false};
  std::thread painter;
};

std::expected<std::unique_ptr<TestPattern>, std::string> TestPattern::start(const std::string& display) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(display.c_str());
  if (!state->display) return std::unexpected("test pattern: cannot open display " + display);
  Display* d = state->display;
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen);
  const int height = DisplayHeight(d, screen);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = pixel_of(kBackground);
  state->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWBackPixel, &attributes);
  XStoreName(d, state->window, "tavimo-demo pattern");
  XMapWindow(d, state->window);
  // Waits until the server has handled the window's creation and mapping, before the connection
  // passes to the painter thread.
  XSync(d, False);
  State* s = state.get();
  s->painter = std::thread([s, width, height] {
    Display* dd = s->display;
    const int sc = DefaultScreen(dd);
    // Each frame is drawn in this off-screen pixmap and copied over in one request, so the cleared
    // background and half-drawn digits do not show. Its depth has to match the window's for
    // XCopyArea, and the window inherits its depth from the root.
    Pixmap back = XCreatePixmap(dd, s->window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                static_cast<unsigned>(DefaultDepth(dd, sc)));
    GC gc = XCreateGC(dd, back, 0, nullptr);
    // On a 1920x1080 display this gives digits 68 wide and 135 high with a stroke of 12; the
    // minimum of 3 applies on displays narrower than 640 pixels.
    const DigitBox big{width / 28, height / 8, std::max(3, width / 160)};
    const int square = height / 4;
    std::uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (!s->stop.load()) {
      XSetForeground(dd, gc, pixel_of(kBackground));
      XFillRectangle(dd, back, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
      // The square travels across the lower half and back, 4 s a round trip.
      const int span = width - square;
      const int step = static_cast<int>(frame % 120);
      // Steps 0 to 59 go right and 60 to 119 come back. With a span of 1650, steps 30 and 90 both
      // put the square at x = 825, and step 60 puts it at the far edge.
      const int x = (step < 60 ? step : 120 - step) * span / 60;
      XSetForeground(dd, gc, pixel_of(kShape));
      XFillRectangle(dd, back, gc, x, height - square - height / 16, static_cast<unsigned>(square),
                     static_cast<unsigned>(square));
      XSetForeground(dd, gc, WhitePixel(dd, sc));
      draw_text(dd, back, gc, width / 16, height / 12, wall_clock_text(), big);
      draw_text(dd, back, gc, width / 16, height / 12 + big.height * 3 / 2, std::to_string(frame), big);
      XCopyArea(dd, back, s->window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
      XFlush(dd);
      ++frame;
      // Advancing a fixed schedule, instead of sleeping 33 ms after each frame, keeps drawing time
      // from adding to the period; after a late frame the next sleeps shrink until the schedule is
      // met again.
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(dd, gc);
    XFreePixmap(dd, back);
  });
  return std::unique_ptr<TestPattern>(new TestPattern(std::move(state)));
}

TestPattern::TestPattern(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The painter must be joined before the window and connection go away, as it uses both until its
// loop ends. The wait can last for the rest of its current frame and sleep.
TestPattern::~TestPattern() {
  state_->stop = true;
  if (state_->painter.joinable()) state_->painter.join();
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
}

// Rows are stored top to bottom with four bytes a pixel: in a picture 100 wide, (3, 2) starts at
// byte 812. The caller keeps x below width and y below height, as no range check is made.
std::array<std::uint8_t, 3> Picture::at(std::uint32_t x, std::uint32_t y) const {
  const std::size_t i = (std::size_t{y} * width + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

struct ScreenHands::State {
  Display* display = nullptr;
};

std::expected<std::unique_ptr<ScreenHands>, std::string> ScreenHands::open(const std::string& display) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(display.c_str());
  if (!state->display) return std::unexpected("cannot open display " + display);
  return std::unique_ptr<ScreenHands>(new ScreenHands(std::move(state)));
}

ScreenHands::ScreenHands(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenHands::~ScreenHands() { XCloseDisplay(state_->display); }

namespace {

// Searches depth first and returns the first viewable window whose property equals `pid`. `depth`
// is how many more levels may be entered: starting with 2 at the root, it reaches the root's
// children and their children.
std::optional<unsigned long> window_with_pid(Display* d, Window at, Atom pid_atom, unsigned long pid, int depth) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, at, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    // Xlib hands back 32-bit property items as an array of long, even where long has 64 bits,
    // which is why the value is read as unsigned long.
    const bool match = format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(data) == pid;
    XFree(data);
    XWindowAttributes attributes{};
    // A matching window that is not viewable does not end the search; its children and siblings
    // are still tried.
    if (match && XGetWindowAttributes(d, at, &attributes) && attributes.map_state == IsViewable) return at;
  }
  if (depth == 0) return std::nullopt;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, at, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = window_with_pid(d, children[i], pid_atom, pid, depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<unsigned long> ScreenHands::window_of(pid_t pid) {
  Display* d = state_->display;
  // True asks for the atom only if it already exists; if it does not, no window can carry the
  // property and the search is skipped.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  // Top-level windows sit under the root, or one level down under a window manager's frame.
  return window_with_pid(d, DefaultRootWindow(d), pid_atom, static_cast<unsigned long>(pid), 2);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ScreenHands::size_of(unsigned long window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(state_->display, window, &attributes)) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
}

// True means that the pointer was moved and the events were sent, not that the window reacted.
// Press and release are synced separately with a pause between them, so the button is held for
// about 50 ms.
bool ScreenHands::click(unsigned long window, int x, int y) {
  if (!move_pointer(window, x, y)) return false;
  Display* d = state_->display;
  std::this_thread::sleep_for(100ms);  // the window sees the hover before the press
  XTestFakeButtonEvent(d, 1, True, 0);
  XSync(d, False);
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  return true;
}

// XTest takes screen positions, so the window's own are translated first: (10, 20) in a window at
// (100, 50) becomes (110, 70). The -1 means the screen the pointer is on.
bool ScreenHands::move_pointer(unsigned long window, int x, int y) {
  Display* d = state_->display;
  int rx = 0, ry = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child)) return false;
  XTestFakeMotionEvent(d, -1, rx, ry, 0);
  XSync(d, False);
  return true;
}

std::expected<Picture, std::string> ScreenHands::picture_of(unsigned long window) {
  Display* d = state_->display;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, window, &attributes)) return std::unexpected(std::string("the window is gone"));
  // The screen's pixels where the window sits, as a person sees them (a GL window's own contents may not
  // be readable from its drawable).
  int rx = 0, ry = 0;
  Window child = 0;
  const Window root = DefaultRootWindow(d);
  XTranslateCoordinates(d, window, root, 0, 0, &rx, &ry, &child);
  // The capture is cut from the root window, so anything lying over the window is in the picture
  // too. The rectangle has to lie wholly on the screen, as XGetImage requires.
  XImage* image = XGetImage(d, root, rx, ry, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return std::unexpected(std::string("the window's picture cannot be read"));
  Picture p;
  p.width = static_cast<std::uint32_t>(attributes.width);
  p.height = static_cast<std::uint32_t>(attributes.height);
  p.rgba.resize(std::size_t{p.width} * p.height * 4);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const unsigned long px = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      auto* out = &p.rgba[(std::size_t{y} * p.width + x) * 4];
      // The shifts match a layout of red, green and blue from bit 16 down: 0xFF8000 becomes 255,
      // 128, 0. Alpha is set to opaque and not taken from the captured pixel.
      out[0] = static_cast<std::uint8_t>((px & image->red_mask) >> 16);
      out[1] = static_cast<std::uint8_t>((px & image->green_mask) >> 8);
      out[2] = static_cast<std::uint8_t>(px & image->blue_mask);
      out[3] = 0xFF;
    }
  XDestroyImage(image);
  return p;
}

}  // namespace tavimo::demo
