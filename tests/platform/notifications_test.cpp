// Notifications through a private bus started by the test, with a notification server of its own.
#include "platform/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

using namespace tavimo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Polls every 2 ms and gives up after about 10 seconds. The predicate is tried before the deadline
// is looked at, so a condition that already holds returns at once.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A bus of our own: no service files, so nothing is ever started on demand.
struct PrivateBus {
  test::TempDir dir;
  // Stays at -1 until a spawn, which tells the destructor that there is no process to stop.
  pid_t pid = -1;
  std::string address;

  // Writes the configuration, starts the daemon and waits for its socket. The address is usable
  // only after this returned true.
  bool start() {
    fs::path socket = dir.path() / "bus";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(dir.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow receive_sender=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string config = "--config-file=" + (dir.path() / "bus.conf").string();
    // With --nofork the daemon stays our direct child, so pid is the process that the destructor
    // can signal and reap. The config string is a named variable because argv points into its
    // buffer.
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"), nullptr};
    if (posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) return false;
    address = "unix:path=" + socket.string();
    // The spawn returns before the daemon has opened its socket, hence the wait for the path to
    // appear.
    return eventually([&] { return fs::exists(socket); });
  }
  // Runs before the members are destroyed, so the daemon has exited and been reaped while its
  // directory still exists.
  ~PrivateBus() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Opens a separate connection on each call, with its own unique name on the bus; the test needs
// that to play both the server and a stranger. Returns null on failure, otherwise a reference that
// the caller must release.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The argument types must stay in step with the format string that on_call unpacks, since GDBus
// checks incoming calls against this description before it passes them on.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "</interface></node>";

// Owns org.freedesktop.Notifications on the bus and records every Notify call.
struct FakeNotificationServer {
  struct Call {
    std::string app_name, summary, body, desktop_entry;
    std::vector<std::string> actions;
    bool suppress_sound = false;
  };

  GDBusConnection* conn = nullptr;
  // A context of its own lets method calls be served on the loop thread while the test thread is
  // blocked inside show.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  guint registration = 0;
  // Guards calls and next_id, which on_call changes on the loop thread while the test thread reads
  // the records.
  std::mutex m;
  std::vector<Call> calls;
  // The first notification gets id 7, and the test's signals rely on that number.
  guint32 next_id = 7;

  // The object is registered and the loop started before the name is requested, so a client that
  // can see the name already finds something that answers. A false return may leave the thread
  // running; the destructor handles both cases.
  bool start(const std::string& address) {
    conn = connect(address);
    if (!conn) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    // GDBus delivers the object's calls to the context that is thread-default at registration, so
    // ours is pushed just for that. It is popped again because the loop thread takes it over.
    g_main_context_push_thread_default(context);
    registration = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
    // The registration holds its own reference to the interface description, so the parsed tree
    // can be released here.
    g_dbus_node_info_unref(node);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    // Flag 4 asks the bus not to queue us if the name is taken, so the call either gets the name
    // now or reports that it did not.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    // Reply 1 means that this connection became the primary owner of the name.
    return registration != 0 && reply == 1;
  }

  // The thread exists only if start got a connection, so conn is valid inside the first branch.
  // Loop and context are released last because the thread uses both until it is joined.
  ~FakeNotificationServer() {
    if (thread.joinable()) {
      g_dbus_connection_unregister_object(conn, registration);
      // The quit is queued to run on the loop thread. A direct call could come before
      // g_main_loop_run has begun and be lost, leaving the join waiting forever.
      g_main_context_invoke(
          context,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    if (conn) g_object_unref(conn);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // With no destination the signal is broadcast. A floating params value is consumed by the call.
  static void emit(GDBusConnection* from, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, params, nullptr);
    // Flushing sends the signal out before returning, which matters for the intruder, whose
    // connection is released right afterwards.
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  // Runs on the loop thread for each method call; self_ptr is the pointer given at registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationServer*>(self_ptr);
    if (std::string_view(method) == "GetCapabilities") {
      // Offering body-markup is what obliges the client to escape the body text, which the test
      // checks later.
      const gchar* caps[] = {"body", "actions", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter *actions, *hints;
    gint32 timeout;
    // The & strings point into params and are copied into the Call below. The two iterators are
    // allocated here and must be freed.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    Call call{app, summary, body, "", {}, false};
    const gchar* a;
    while (g_variant_iter_next(actions, "&s", &a)) call.actions.push_back(a);
    const gchar* key;
    GVariant* value;
    // Each round hands over a new reference to value, so it is released whether or not the hint
    // was of interest.
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      if (std::string_view(key) == "desktop-entry") call.desktop_entry = g_variant_get_string(value, nullptr);
      if (std::string_view(key) == "suppress-sound") call.suppress_sound = g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    guint32 id;
    {
      // The record is stored before the reply is sent, so a caller that has its id can rely on the
      // call being in the list. The lock is dropped before replying.
      std::lock_guard lock(self->m);
      self->calls.push_back(std::move(call));
      id = self->next_id++;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
};

}  // namespace

TEST(SessionBusNotifications, ShownAndClickedThroughTheServer) {
  TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_program("dbus-daemon"), "dbus-daemon");
  PrivateBus bus;
  ASSERT_TRUE(bus.start());

  auto service = platform::connect_notification_service(bus.address);
  ASSERT_TRUE(service) << service.error();
  platform::DesktopNotification first;
  first.summary = "x";
  // The daemon has no service files from which it could start a server, so the call must fail with
  // an error that names the service.
  auto refused = (*service)->show(std::move(first));
  ASSERT_FALSE(refused) << "nobody offers the service yet";
  EXPECT_NE(refused.error().find("org.freedesktop.Notifications"), std::string::npos) << refused.error();

  FakeNotificationServer server;
  ASSERT_TRUE(server.start(bus.address));
  // A new connection learns the server's capabilities (body markup here).
  service = platform::connect_notification_service(bus.address);
  ASSERT_TRUE(service) << service.error();

  std::mutex m;
  std::vector<std::string> actions;
  std::atomic<int> closed{0};
  platform::DesktopNotification n;
  n.app_name = "tavimo-app";
  n.desktop_entry = "tavimo-app";
  n.summary = "Clipe salvo";
  n.body = "a <b> & c.mp4";
  n.sound = platform::DesktopNotification::Sound::Silent;
  n.actions = {{"default", ""}};
  // The callbacks may run on another thread than the test, hence the lock here and the atomic
  // counter below.
  n.on_action = [&](const std::string& key) {
    std::lock_guard lock(m);
    actions.push_back(key);
  };
  n.on_closed = [&] { ++closed; };
  ASSERT_TRUE((*service)->show(std::move(n)));
  {
    std::lock_guard lock(server.m);
    // There is no polling because show has to wait for the server's id, and by then on_call has
    // stored the record.
    ASSERT_EQ(server.calls.size(), 1u);
    const auto& c = server.calls[0];
    EXPECT_EQ(c.app_name, "tavimo-app");
    EXPECT_EQ(c.summary, "Clipe salvo");
    // The markup characters arrive as entities, so a file name such as this one is shown literally
    // instead of being parsed as markup.
    EXPECT_EQ(c.body, "a &lt;b&gt; &amp; c.mp4");
    EXPECT_EQ(c.desktop_entry, "tavimo-app");
    // One action becomes two strings in a flat list, its key followed by its label.
    EXPECT_EQ(c.actions, (std::vector<std::string>{"default", ""}));
    EXPECT_TRUE(c.suppress_sound);
  }

  // Someone else on the bus pretending to be the server is not listened to.
  GDBusConnection* intruder = connect(bus.address);
  ASSERT_NE(intruder, nullptr);
  // The id is the right one, so only the sender tells this signal from a real one.
  FakeNotificationServer::emit(intruder, "ActionInvoked", g_variant_new("(us)", 7u, "forged"));
  g_object_unref(intruder);

  FakeNotificationServer::emit(server.conn, "ActionInvoked", g_variant_new("(us)", 8u, "other id"));
  FakeNotificationServer::emit(server.conn, "ActionInvoked", g_variant_new("(us)", 7u, "default"));
  FakeNotificationServer::emit(server.conn, "NotificationClosed", g_variant_new("(uu)", 7u, 2u));
  // Signals from one connection arrive in the order sent. Once the close has been counted, both
  // earlier ActionInvoked signals have been handled and the list can be compared without a further
  // wait.
  ASSERT_TRUE(eventually([&] { return closed.load() == 1; }));
  std::lock_guard lock(m);
  EXPECT_EQ(actions, (std::vector<std::string>{"default"}));
}

TEST(SessionBusNotifications, AddressComesFromTheEnvironmentOnly) {
  test::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x", 1);
  EXPECT_EQ(platform::session_bus_address(), "unix:path=/x");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because setenv may invalidate the pointer that getenv returned. An empty
  // string stands for unset when the value is restored.
  std::string old_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(platform::session_bus_address(), std::nullopt) << "no bus socket: no bus, and none is started";
  // A plain file at the socket's path must not count as a bus, so existence alone is not enough.
  std::ofstream(dir.path() / "bus") << "not a socket";
  EXPECT_EQ(platform::session_bus_address(), std::nullopt);
  if (old_runtime.empty()) ::unsetenv("XDG_RUNTIME_DIR");
  else ::setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
}
