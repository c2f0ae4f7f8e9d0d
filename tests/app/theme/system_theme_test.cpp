/*
 * Checks that the UI's system theme follows the desktop portal's colour scheme over D-Bus. A
 * private dbus-daemon and a fake portal stand in for the desktop, so the real session plays no
 * part. The order matters: the bus must accept connections before the portal joins it, and the
 * portal must own its name before a watcher is built. The portal answers on its own thread while
 * the test thread sets the scheme or emits a change, then looks at the theme through a headless
 * runner.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/theme/system_theme.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"

// POSIX leaves it to the program to declare this; the daemon inherits the environment through it.
extern char** environ;

namespace tavimo::theme {
namespace {

using namespace std::chrono_literals;

// Polls in real time, not on the manual clock. The condition is tested first, so one that already
// holds returns without sleeping.
bool theme_test_eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A session bus of our own with no service files.
struct ThemeTestBus {
  test::TempDir dir;
  // Stays -1 until the spawn, and the destructor signals only a positive pid: kill(-1) would reach
  // every process the user may signal.
  pid_t pid = -1;
  std::string address;

  bool start() {
    auto socket = dir.path() / "bus";
    std::ofstream(dir.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::string config = "--config-file=" + (dir.path() / "bus.conf").string();
    // Without --nofork the daemon could move to another process, and pid would no longer be the
    // one to stop and wait for.
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"), nullptr};
    if (posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) return false;
    address = "unix:path=" + socket.string();
    // The spawn returns before the daemon listens; the socket file appearing is the sign that
    // clients can connect.
    return theme_test_eventually([&] { return std::filesystem::exists(socket); });
  }
  // The body runs before the members are destroyed, so the daemon has ended before its directory
  // is removed.
  ~ThemeTestBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// GDBus needs this description to register the object, and checks the arguments of incoming calls
// against it.
constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// Owns the portal's name and answers Read with `scheme`.
struct FakePortal {
  GDBusConnection* conn = nullptr;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  // Atomic because the test thread writes it while on_call reads it on the portal's thread.
  std::atomic<guint32> scheme{0};
  guint registration = 0;

  bool start(const std::string& address) {
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    // GDBus delivers an object's calls to the context that is the thread default at registration,
    // so the push has to surround it.
    g_main_context_push_thread_default(context);
    registration = g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a client that sees the name also
    // finds the object.
    GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!owned) return false;
    g_variant_unref(owned);
    // Started last, so a start that fails earlier leaves no thread to join.
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    return true;
  }
  // Broadcasts the new value but leaves `scheme` alone, so a later Read still gives the old one.
  void change(guint32 value) {
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(value)),
                                  nullptr);
    // Emitting only queues the message; the flush waits until it is written out.
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }
  ~FakePortal() {
    if (thread.joinable()) {
      // The quit runs as a source inside the loop. Called directly, it would be lost if the thread
      // had not entered g_main_loop_run yet, and the join would hang.
      g_main_context_invoke(
          context,
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    if (conn) {
      // Comes after the join, when no on_call can still be running on the portal's thread.
      g_dbus_connection_unregister_object(conn, registration);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakePortal*>(user);
    // The portal's Read wraps its value in a second variant, so a scheme of 2 travels as a variant
    // holding a variant holding uint32 2.
    GVariant* inner = g_variant_new_variant(g_variant_new_uint32(self->scheme.load()));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", inner));
  }
};

TEST(PaletteSystemTheme, WithoutABusOrPortalTheSystemThemeIsDark) {
  core::ManualClock clock;
  ui::HeadlessRunner runner(clock);
  // Starts from Light so that the Dark below can only have been set by the watcher.
  runner.ui().set_system_theme(ui::Theme::Light);
  SystemThemeWatcher none(runner.ui(), std::nullopt);
  EXPECT_FALSE(none.connected());
  EXPECT_EQ(runner.ui().system_theme(), ui::Theme::Dark);

  TAVIMO_REQUIRE_COMPONENT(testing::have_program("dbus-daemon"), "dbus-daemon");
  ThemeTestBus bus;
  ASSERT_TRUE(bus.start());
  SystemThemeWatcher no_portal(runner.ui(), bus.address);
  EXPECT_EQ(runner.ui().system_theme(), ui::Theme::Dark);
}

TEST(PaletteSystemTheme, FollowsThePortalAndItsChanges) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("dbus-daemon"), "dbus-daemon");
  ThemeTestBus bus;
  ASSERT_TRUE(bus.start());
  FakePortal portal;
  ASSERT_TRUE(portal.start(bus.address));
  core::ManualClock clock;
  for (auto [value, expected] : {std::pair{2u, ui::Theme::Light}, std::pair{1u, ui::Theme::Dark},
                                 std::pair{0u, ui::Theme::Dark}}) {
    ui::HeadlessRunner runner(clock);
    portal.scheme = value;
    // The theme is checked right after construction, so the first Read has to be finished when the
    // constructor returns.
    SystemThemeWatcher watcher(runner.ui(), bus.address);
    EXPECT_EQ(runner.ui().system_theme(), expected) << value;
  }

  ui::HeadlessRunner runner(clock);
  portal.scheme = 2;
  SystemThemeWatcher watcher(runner.ui(), bus.address);
  ASSERT_TRUE(watcher.connected());
  runner.ui().set_theme_preference(ui::ThemePreference::System);
  runner.frame([](ui::UiContext& ctx) { EXPECT_EQ(ctx.theme(), ui::Theme::Light); });
  // The portal's stored scheme is still 2, so turning Dark has to come from the signal's own
  // value.
  portal.change(1);
  ASSERT_TRUE(theme_test_eventually([&] { return runner.ui().system_theme() == ui::Theme::Dark; }));
  // No input arrives here, so without a pending repaint an idle window would keep showing the old
  // theme.
  EXPECT_TRUE(runner.ui().repaint_signal()->deadline().has_value());
  runner.frame([](ui::UiContext& ctx) { EXPECT_EQ(ctx.theme(), ui::Theme::Dark); });
}

}  // namespace
}  // namespace tavimo::theme
