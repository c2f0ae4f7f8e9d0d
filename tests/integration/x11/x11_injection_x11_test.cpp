/*
 * Sends injection records through the X11 backend to a private Xvfb and checks, from a second X
 * client, what the server makes of them. The fixture starts the server, connects the probe and
 * only then creates the backend, so the probe has already selected its events when the first
 * record is injected. Backend and probe use separate connections, so the probe waits up to five
 * seconds for events or for a pointer position instead of reading once. The last test takes a
 * longer path: a control message from a viewer goes through the leg's event handling and the input
 * injector before it reaches the backend.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/input/input_injector.hpp"
#include "platform/display.hpp"
#include "platform/x11_injection.hpp"
#include "tests/app/capture/scripted_peers.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

namespace tavimo::platform {
namespace {

using R = InjectionRecord;

// One raw press as the server reported it: `detail` is an X keycode for a key and a button number
// for a button. The defaulted comparison lets tests compare whole lists, order included.
struct RawInput {
  int type = 0;
  int detail = 0;
  bool from_xtest = false;
  bool operator==(const RawInput&) const = default;
};

// Another client: XI2 raw events on the root, windows with properties, the pointer and the keymap.
class InjectionProbe {
public:
  // Any failure returns early instead of throwing. Only a failed connection can be seen through
  // `get()`, which the fixture checks.
  explicit InjectionProbe(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    int event = 0, error = 0;
    if (!XQueryExtension(d_, "XInputExtension", &xi_, &event, &error)) return;
    int major = 2, minor = 0;
    XIQueryVersion(d_, &major, &minor);
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      std::string name = devices[i].name;
      // The server's virtual test devices carry XTEST in their names. Their ids are kept so that a
      // raw event can be traced to them by its source id.
      if (name.find("XTEST") != std::string::npos) xtest_.push_back(devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    // Only presses are selected, so the releases in the injected batches never appear in the lists
    // the tests compare.
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
    // The selection must be in force at the server before another connection injects anything, or
    // the first presses would be missed.
    XSync(d_, False);
  }
  ~InjectionProbe() {
    if (d_) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }

  // Raw presses until `count` arrived or 5 s passed.
  std::vector<RawInput> raw_presses(std::size_t count) {
    std::vector<RawInput> out;
    each_event(count, [&](XEvent& e) {
      // The order of the conditions matters: XGetEventData is called only for an XInput event, and
      // once it succeeds its data must be given back with XFreeEventData. On the early return
      // there is nothing to free.
      if (e.xcookie.type != GenericEvent || e.xcookie.extension != xi_ || !XGetEventData(d_, &e.xcookie)) return;
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      bool xtest = std::find(xtest_.begin(), xtest_.end(), raw->sourceid) != xtest_.end();
      out.push_back({raw->evtype, raw->detail, xtest});
      XFreeEventData(d_, &e.xcookie);
    }, [&] { return out.size(); });
    return out;
  }
  // Key presses on `window`, as keysyms, following the mapping changes as a toolkit does.
  std::vector<KeySym> key_syms(Window window, std::size_t count) {
    std::vector<KeySym> out;
    each_event(count, [&](XEvent& e) {
      // Typing a character may change the keymap first. Xlib caches the mapping, so without this
      // refresh the press that follows would be looked up in the old one.
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type == KeyPress && e.xkey.window == window) out.push_back(XLookupKeysym(&e.xkey, 0));
    }, [&] { return out.size(); });
    return out;
  }
  std::vector<KeySym> keymap() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    // The server returns `per` keysyms for each keycode, in one block that is copied before it is
    // freed.
    std::vector<KeySym> out(map, map + static_cast<std::size_t>(max - min + 1) * per);
    XFree(map);
    return out;
  }
  Window window(int x, int y, unsigned w, unsigned h, std::optional<unsigned long> pid) {
    Window win = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0, 0);
    // For properties of format 32, Xlib reads an array of longs even where a long has 64 bits,
    // which is why the process id is held as an unsigned long.
    if (pid)
      XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&*pid), 1);
    XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }
  // The pointer once it stands at `want` (the injecting connection's requests may still be on their way),
  // else where it is after 5 s.
  std::pair<int, int> pointer_at(std::pair<int, int> want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto at = pointer();
    while (at != want && std::chrono::steady_clock::now() < until) {
      // A negative descriptor is ignored by poll, so this is just a pause of 5 ms between two
      // queries.
      pollfd none{-1, 0, 0};
      poll(&none, 0, 5);
      at = pointer();
    }
    return at;
  }
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

private:
  // Hands each incoming event to `on_event` until `have()` reaches `count` or five seconds pass.
  // Events the callback passes over do not count, and those beyond `count` stay queued for the
  // next call. On a timeout the caller gets a shorter list, which the comparison in the test then
  // shows.
  template <class OnEvent, class Count>
  void each_event(std::size_t count, OnEvent on_event, Count have) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (have() < count && std::chrono::steady_clock::now() < until) {
      // XNextEvent blocks on an empty queue, so it is reached only when something is pending. The
      // 50 ms limit on the poll lets the loop look at its deadline again.
      if (XPending(d_) == 0) {
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        poll(&fd, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      on_event(e);
    }
  }

  Display* d_;
  // Major opcode of the XInput extension, which the server assigns; generic events are matched
  // against it.
  int xi_ = 0;
  std::vector<int> xtest_;
};

class X11InjectionXvfb : public ::testing::Test {
protected:
  // Separate from `SetUp`, which only checks for the program, so that each test can choose its
  // screen size.
  void start(const std::string& screen = "1280x720x24") {
    server_ = tavimo::testing::Xvfb::start(screen);
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    install_x11_error_handler();
    probe_ = std::make_unique<InjectionProbe>(server_->display());
    ASSERT_NE(probe_->get(), nullptr);
    backend_ = make_x11_injection(server_->display());
    ASSERT_NE(backend_, nullptr);
  }
  void SetUp() override { TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_program("Xvfb"), "Xvfb"); }
  // Returns how many records from the front of the batch were injected; a smaller number than was
  // sent means the batch stopped there.
  std::size_t inject(std::vector<R> records) { return backend_->inject_inputs(records); }

  std::unique_ptr<tavimo::testing::Xvfb> server_;
  std::unique_ptr<InjectionProbe> probe_;
  // Declared last and so destroyed first, while the server it talks to is still running.
  std::unique_ptr<InjectionBackend> backend_;
};

TEST_F(X11InjectionXvfb, KeysArriveFromTheXtestKeyboard) {
  start();
  std::vector<R> records;
  for (auto [scan, ext] : {std::pair<std::uint16_t, bool>{0x1E, false}, {0x1D, true}, {0xE11D, false}, {0x44, false}}) {
    records.push_back(R::key(ext, true, scan));
    records.push_back(R::key(ext, false, scan));
  }
  ASSERT_EQ(inject(records), records.size());
  // Plain scan codes map to keycode = code + 8: 0x1E is 30 and gives 38, 0x44 is 68 and gives 76.
  // The extended 0x1D and 0xE11D do not follow that sum and come out as 105 and 127.
  std::vector<RawInput> want = {{XI_RawKeyPress, 38, true}, {XI_RawKeyPress, 105, true},
                                {XI_RawKeyPress, 127, true}, {XI_RawKeyPress, 76, true}};
  EXPECT_EQ(probe_->raw_presses(4), want);
}

TEST_F(X11InjectionXvfb, UnknownScanCodeEndsTheBatch) {
  start();
  EXPECT_EQ(inject({R::key(false, true, 0x1E), R::key(false, false, 0x1E), R::key(true, true, 0x7F),
                    R::key(false, true, 0x1F)}),
            2u);
  ASSERT_EQ(inject({R::key(false, true, 0x20), R::key(false, false, 0x20)}), 2u);  // a marker after it
  // The marker's keycode is 40 (0x20 + 8). Had the record after the unknown code been injected, 39
  // would stand in its place, so no waiting for an absent event is needed.
  EXPECT_EQ(probe_->raw_presses(2), (std::vector<RawInput>{{XI_RawKeyPress, 38, true}, {XI_RawKeyPress, 40, true}}));
}

TEST_F(X11InjectionXvfb, TextReachesTheFocusedWindowAndTheKeymapComesBack) {
  start();
  auto before = probe_->keymap();
  Window win = probe_->window(0, 0, 200, 200, std::nullopt);
  XSelectInput(probe_->get(), win, KeyPressMask);
  // Focus can only be given to a viewable window; the probe has already mapped it and synchronised
  // with the server.
  XSetInputFocus(probe_->get(), win, RevertToParent, CurrentTime);
  XSync(probe_->get(), False);
  ASSERT_EQ(inject({R::character(true, 0xE9), R::character(false, 0xE9), R::character(true, 0xD83D),
                    R::character(false, 0xD83D), R::character(true, 0xDE00), R::character(false, 0xDE00)}),
            6u);
  // The surrogates 0xD83D and 0xDE00 combine to U+1F600, so six records make two key presses. A
  // Latin-1 character is its own keysym; beyond that, the keysym is 0x01000000 plus the code
  // point, here 0x0101F600.
  EXPECT_EQ(probe_->key_syms(win, 2), (std::vector<KeySym>{0xE9, 0x0101F600}));
  // Destroying the backend is what gives the borrowed keycodes back, so the keymap is compared
  // only afterwards.
  backend_.reset();
  EXPECT_EQ(probe_->keymap(), before);
}

TEST_F(X11InjectionXvfb, PointerMovesWheelAndButtons) {
  start();
  ASSERT_EQ(inject({R::absolute_move(32768, 32768)}), 1u);
  const std::pair middle{root_pixel(32768, 1280), root_pixel(32768, 720)};
  EXPECT_EQ(probe_->pointer_at(middle), middle);
  // The range 0 to 65535 covers the whole screen, and its top value must land on the last pixel,
  // 1279, not on 1280.
  ASSERT_EQ(inject({R::absolute_move(65535, 0)}), 1u);
  EXPECT_EQ(probe_->pointer_at({1279, 0}), (std::pair{1279, 0}));

  ASSERT_EQ(inject({R::vertical_wheel(120), R::mouse_button(3, true), R::mouse_button(3, false),
                    R::mouse_button(4, true), R::mouse_button(4, false)}),
            5u);
  // X reports a wheel step up as button 4 and uses 4 to 7 for scrolling, so the extra buttons 3
  // and 4 arrive as 8 and 9.
  EXPECT_EQ(probe_->raw_presses(3), (std::vector<RawInput>{{XI_RawButtonPress, 4, true},
                                                           {XI_RawButtonPress, 8, true},
                                                           {XI_RawButtonPress, 9, true}}));
  EXPECT_EQ(backend_->virtual_screen(), (VirtualScreen{0, 0, 1280, 720}));
}

TEST_F(X11InjectionXvfb, OwnWindowIsTheOneWithOurProcessId) {
  start();
  // A child that exits at once supplies a process id that is certainly not this process's own.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  probe_->window(100, 100, 200, 200, static_cast<unsigned long>(getpid()));
  probe_->window(400, 100, 200, 200, static_cast<unsigned long>(child));
  // (10, 500) lies outside both windows, so the next three answers depend only on the target that
  // is passed.
  XWarpPointer(probe_->get(), 0, DefaultRootWindow(probe_->get()), 0, 0, 0, 0, 10, 500);
  XSync(probe_->get(), False);
  EXPECT_TRUE(backend_->own_window_at_pointer({PointerTarget::Kind::Point, 150, 150}));
  EXPECT_FALSE(backend_->own_window_at_pointer({PointerTarget::Kind::Point, 450, 150}));
  EXPECT_FALSE(backend_->own_window_at_pointer({PointerTarget::Kind::Cursor}));
  XWarpPointer(probe_->get(), 0, DefaultRootWindow(probe_->get()), 0, 0, 0, 0, 150, 150);
  XSync(probe_->get(), False);
  EXPECT_TRUE(backend_->own_window_at_pointer({PointerTarget::Kind::Cursor}));
  EXPECT_TRUE(backend_->own_window_at_pointer({PointerTarget::Kind::Point, 450, 150}));  // the cursor is ours
}

TEST_F(X11InjectionXvfb, GrantedViewersAbsoluteMoveOnTheRightMonitor) {
  start("3840x1080x24");
  namespace lt = capture::leg_testing;
  using CMsg = protocol::ControlMessage;
  lt::ScriptedLeg leg;
  leg.host.add_member(8, "Bia");
  leg.host.players = {{protocol::SessionId{8}, {true, true, false}}};
  leg.peers.add_direct(5, 8);
  auto display = make_x11_display(server_->display());
  // The backend moves into the injector, leaving `backend_` null for the rest of the test. The
  // target is the right half of the 3840 pixel screen: 1920 wide, starting at x = 1920.
  input::InputInjector injector(session::MonitorTarget{"right", 1, 1920, 1080, 1920, 0}, std::move(backend_),
                                input::no_virtual_pads(), leg.host.clock_, *display);
  leg.peers.directs[0].second.event(lt::channel_data(1, lt::control_bytes(CMsg{CMsg::MouseAbs{8, 32768, 32768}})));
  capture::LegEventsContext ctx{leg.host, leg.peers, leg.actions, leg.state, leg.control, &injector, leg.bandwidth,
                                leg.encoders, nullptr, leg.remote_control};
  ASSERT_TRUE(lt::run_on(leg.host, capture::drive_leg_events(ctx)));
  // 32768 is the middle of the range: 960 of 1920 and 540 of 1080. Adding the monitor's offset
  // gives x = 1920 + 960 = 2880.
  EXPECT_EQ(probe_->pointer_at({2880, 540}), (std::pair{2880, 540}));
  auto replies = leg.peers.directs[0].second.messages();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(std::get<CMsg::Injected>(replies[0].body).seq, 8u);
}

}  // namespace
}  // namespace tavimo::platform
