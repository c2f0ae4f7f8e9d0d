/*
 * Checks the X11 display facility, and the capture target functions built on it, against windows
 * that a test client creates on an Xvfb. The client writes properties over its own connection and
 * the facility reads them over another, so each change is synced before the facility is asked. One
 * server serves the whole suite, while client and facility are new for each test; state left on
 * the root window would therefore carry over. Windows marked with the parent's process id count as
 * another application's, those with our own id as ours. The last test needs no server and checks
 * the empty answers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/capture/capture_target.hpp"
#include "app/capture/monitor_info.hpp"
#include "core/log.hpp"
#include "platform/display.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavimo::capture {
namespace {

using session::CaptureTarget;
using session::MonitorTarget;
using session::WindowTarget;

// A test client on the server: creates windows and sets their properties as an application would.
class Client {
public:
  explicit Client(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Client() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }
  // False lets the server create a name it does not know yet, so properties can be set without a
  // window manager having defined them.
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  // With map false the window exists but is not viewable, as a minimised one would be. XSync makes
  // sure the server knows the window before another connection asks about it.
  Window create(int x, int y, unsigned w, unsigned h, bool map = true) {
    Window win = XCreateSimpleWindow(d_, root(), x, y, w, h, 0, 0, 0);
    if (map) XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }
  // The length comes from the view, not from a terminating zero, so values with zeros inside, such
  // as WM_CLASS, go through whole.
  void set_bytes(Window w, const char* prop, Atom type, std::string_view bytes) {
    XChangeProperty(d_, w, atom(prop), type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    XSync(d_, False);
  }
  // For format 32 Xlib expects an array of long, even where a long has 64 bits; an array of 32-bit
  // integers would be misread there.
  void set_longs(Window w, const char* prop, Atom type, std::vector<unsigned long> values) {
    XChangeProperty(d_, w, atom(prop), type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    XSync(d_, False);
  }
  // Title (UTF-8), class and owning process, as a toolkit sets them.
  void describe(Window w, std::string_view title, std::string_view wm_class, unsigned long pid) {
    set_bytes(w, "_NET_WM_NAME", atom("UTF8_STRING"), title);
    set_bytes(w, "WM_CLASS", XA_STRING, wm_class);
    set_longs(w, "_NET_WM_PID", XA_CARDINAL, {pid});
  }
  void destroy(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }

private:
  Display* d_;
};

// The result points into targets and is valid only as long as that list. A call on a temporary
// list may compare it with null or copy the window within the same expression.
const WindowTarget* find_window(const std::vector<CaptureTarget>& targets, std::uint32_t id) {
  for (const auto& t : targets)
    if (auto w = std::get_if<WindowTarget>(&t); w && w->id == id) return w;
  return nullptr;
}

class X11Display : public ::testing::Test {
protected:
  // Runs before the component check in SetUp, so a server that did not start is kept as null here
  // and reported there.
  static void SetUpTestSuite() { server_ = testing::Xvfb::start("1280x720x24").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    client_ = std::make_unique<Client>(server_->display());
    ASSERT_NE(client_->get(), nullptr);
    display_ = platform::make_x11_display(server_->display());
  }

  // Owned by the suite through a raw pointer and deleted in TearDownTestSuite, after the client
  // and facility of the last test are gone.
  static testing::Xvfb* server_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<platform::DisplayFacility> display_;
};

testing::Xvfb* X11Display::server_ = nullptr;

TEST_F(X11Display, TheOneRandrMonitorHasTheScreenSize) {
  auto targets = list_capture_targets(*display_);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(std::get<MonitorTarget>(targets[0]), (MonitorTarget{"screen", 0, 1280, 720, 0, 0}));
  // Labels count from 1 while the target's index starts at 0.
  EXPECT_EQ(capture_target_label(targets[0]), "1: screen (1280x720)");
  EXPECT_TRUE(capture_target_valid(targets[0], *display_));

  auto rows = monitor_rows(*display_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "screen");

  auto infos = enumerate_monitors(*display_);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(format_hdr_state(infos[0]), "SDR · 8 bits");
  EXPECT_EQ(find_monitor(0, 0, *display_)->name, "screen");
  // Xvfb's mode has no dot clock: no refresh rate.
  EXPECT_EQ(max_refresh_hz(*display_), std::nullopt);
}

TEST_F(X11Display, AnotherProcesssWindowIsListedValidAndSized) {
  Window w = client_->create(30, 40, 320, 200);
  // WM_CLASS holds two zero-terminated strings, instance then class: 5 + 5 = 10 bytes. The length
  // is given because a plain literal would end at the first zero. The class, "Game", becomes the
  // app name.
  client_->describe(w, "Jogo — fase 1", std::string_view("game\0Game\0", 10), static_cast<unsigned long>(getppid()));
  auto targets = list_capture_targets(*display_);
  const WindowTarget* found = find_window(targets, static_cast<std::uint32_t>(w));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, (WindowTarget{"Jogo — fase 1", "Game", static_cast<std::uint32_t>(w),
                                  static_cast<std::uint32_t>(getppid())}));
  EXPECT_EQ(capture_target_label(*found), "Jogo — fase 1 — Game");
  EXPECT_TRUE(capture_target_valid(*found, *display_));
  EXPECT_EQ(window_size(found->id, *display_), (std::pair<std::uint32_t, std::uint32_t>{320, 200}));
  EXPECT_EQ(window_bounds(w, *display_), (WindowBounds{30, 40, 320, 200}));

  // The same window owned by this process is one of ours: never offered.
  client_->set_longs(w, "_NET_WM_PID", XA_CARDINAL, {static_cast<unsigned long>(getpid())});
  EXPECT_EQ(find_window(list_capture_targets(*display_), static_cast<std::uint32_t>(w)), nullptr);
  // The target still carries the parent's process id, so its validity has to come from what the
  // server says now.
  EXPECT_FALSE(capture_target_valid(*found, *display_));
  client_->destroy(w);
}

TEST_F(X11Display, ADestroyedWindowIsGoneAndTheProcessLivesOn) {
  // Static, because the error handler goes on using this clock after installation; the last line
  // of the test hands it back to the system clock.
  static core::ManualClock clock;
  platform::install_x11_error_handler(clock);
  core::log::Capture logs;
  Window w = client_->create(0, 0, 100, 100);
  client_->describe(w, "Efêmera", std::string_view("x\0X\0", 4), static_cast<unsigned long>(getppid()));
  // Copies the target while the temporary list still exists, since the window is destroyed next.
  auto target = *find_window(list_capture_targets(*display_), static_cast<std::uint32_t>(w));
  client_->destroy(w);

  EXPECT_FALSE(capture_target_valid(target, *display_));
  EXPECT_EQ(window_bounds(w, *display_), std::nullopt);  // asks the server about the gone window
  EXPECT_EQ(display_->window(w), std::nullopt);
  // Several errors within a second: one log line.
  EXPECT_EQ(logs.find("erro do X11 ignorado").size(), 1u);
  // One full second is enough to let the next error be logged, and that line carries a field for
  // those held back in between.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(display_->window(w), std::nullopt);
  auto lines = logs.find("erro do X11 ignorado");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].field("suppressed"), nullptr);
  platform::install_x11_error_handler(core::system_clock());
}

TEST_F(X11Display, TitlesInEveryEncodingBecomeValidUtf8) {
  Window bad = client_->create(0, 0, 50, 50);
  // The literal is split because a hex escape takes in all hex digits that follow, and c and d are
  // hex digits. The invalid byte 0xFF becomes one U+FFFD and the text around it stays.
  client_->describe(bad, "ab\xff" "cd", std::string_view("a\0A\0", 4), static_cast<unsigned long>(getppid()));
  Window latin = client_->create(60, 0, 50, 50);
  // This window has WM_NAME alone, typed STRING, which is Latin-1: byte 0xE9 must come out as a
  // UTF-8 é. Without WM_CLASS its app name is empty.
  client_->set_bytes(latin, "WM_NAME", XA_STRING, "caf\xe9");
  client_->set_longs(latin, "_NET_WM_PID", XA_CARDINAL, {static_cast<unsigned long>(getppid())});
  auto targets = list_capture_targets(*display_);
  ASSERT_NE(find_window(targets, static_cast<std::uint32_t>(bad)), nullptr);
  EXPECT_EQ(find_window(targets, static_cast<std::uint32_t>(bad))->title, "ab\uFFFD" "cd");
  ASSERT_NE(find_window(targets, static_cast<std::uint32_t>(latin)), nullptr);
  EXPECT_EQ(find_window(targets, static_cast<std::uint32_t>(latin))->title, "café");
  EXPECT_EQ(find_window(targets, static_cast<std::uint32_t>(latin))->app_name, "");
  client_->destroy(bad);
  client_->destroy(latin);
}

TEST_F(X11Display, WindowManagerClientListKeepsMinimisedWindowsValid) {
  Window shown = client_->create(0, 0, 80, 80);
  client_->describe(shown, "Visível", std::string_view("v\0V\0", 4), static_cast<unsigned long>(getppid()));
  Window hidden = client_->create(0, 0, 80, 80, /*map=*/false);
  client_->describe(hidden, "Minimizada", std::string_view("m\0M\0", 4), static_cast<unsigned long>(getppid()));
  client_->set_longs(hidden, "_NET_WM_STATE", XA_ATOM, {client_->atom("_NET_WM_STATE_HIDDEN")});
  // Plays the window manager's part: the list names both windows, although the hidden one was
  // never mapped.
  client_->set_longs(client_->root(), "_NET_CLIENT_LIST", XA_WINDOW, {shown, hidden});

  auto targets = list_capture_targets(*display_);
  EXPECT_NE(find_window(targets, static_cast<std::uint32_t>(shown)), nullptr);
  EXPECT_EQ(find_window(targets, static_cast<std::uint32_t>(hidden)), nullptr);
  // Built by hand because the listing leaves a minimised window out. A target chosen earlier must
  // stay valid while minimised, even though it has no bounds then.
  EXPECT_TRUE(capture_target_valid(WindowTarget{"Minimizada", "M", static_cast<std::uint32_t>(hidden), 0}, *display_));
  EXPECT_EQ(window_bounds(hidden, *display_), std::nullopt);

  // The root window does not belong to this client, so the property would outlast it and mislead
  // other tests on the shared server.
  XDeleteProperty(client_->get(), client_->root(), client_->atom("_NET_CLIENT_LIST"));
  client_->destroy(shown);
  client_->destroy(hidden);
}

TEST_F(X11Display, ScreenImageIsRgbaOfTheArea) {
  Window w = client_->create(100, 100, 40, 30);
  XSetWindowBackground(client_->get(), w, 0xff8000);  // TrueColor 24: red 255, green 128, blue 0
  // A new background colour shows only once the window is repainted, which clearing it does.
  XClearWindow(client_->get(), w);
  XSync(client_->get(), False);
  auto image = display_->screen_image(100, 100, 40, 30);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 40u);
  ASSERT_EQ(image->pixels.size(), 40u * 30u * 4u);
  EXPECT_EQ(image->pixels[0], 255);
  EXPECT_EQ(image->pixels[1], 128);
  EXPECT_EQ(image->pixels[2], 0);
  EXPECT_EQ(image->pixels[3], 255);
  // 1200 + 200 exceeds 1280 and 700 + 200 exceeds 720: such an area is refused, not cut to fit.
  EXPECT_FALSE(display_->screen_image(1200, 700, 200, 200));  // beyond the screen
  client_->destroy(w);
}

TEST(X11NoServer, EmptyAnswersWithoutAServer) {
  const char* saved = std::getenv("DISPLAY");
  // Copied before unsetenv, which may invalidate the pointer from getenv. The value is put back at
  // the end for tests that run later in this process.
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  for (const char* name : {"", ":9999"}) {
    auto display = platform::make_x11_display(name);
    EXPECT_TRUE(list_capture_targets(*display).empty()) << name;
    EXPECT_TRUE(enumerate_monitors(*display).empty());
    EXPECT_TRUE(monitor_rows(*display).empty());
    EXPECT_FALSE(capture_target_valid(MonitorTarget{"screen", 0, 1280, 720, 0, 0}, *display));
    EXPECT_FALSE(display->screen_image(0, 0, 10, 10));
  }
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
}  // namespace tavimo::capture
