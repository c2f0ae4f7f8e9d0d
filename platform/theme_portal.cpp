/*
 * Reads the desktop's colour scheme over D-Bus and reports its changes. connect_theme_portal opens
 * a connection of its own and hands it to GioThemePortal, which subscribes to the portal's change
 * signal and runs a main loop on a separate thread to receive it. read asks on the caller's thread
 * instead, without using that loop. Both paths end in scheme_of, which unwraps the value and
 * checks its range.
 */
#include "platform/theme_portal.hpp"

#include <gio/gio.h>

#include <thread>

namespace tavimo::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The value comes as v, or v inside v (the portal's Read wraps it twice).
std::optional<ColorScheme> scheme_of(GVariant* value) {
  // Takes a reference of its own, so each step of the loop can release what it holds while the
  // caller's value stays intact.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<ColorScheme> out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    guint32 v = g_variant_get_uint32(inner);
    // A number above 2 gives none instead of a cast: 1 passes, 3 is dropped.
    if (v <= 2) out = static_cast<ColorScheme>(v);
  }
  g_variant_unref(inner);
  return out;
}

class GioThemePortal final : public ThemePortal {
public:
  // Takes over the caller's reference to conn; the destructor closes the connection and releases
  // it.
  GioThemePortal(GDBusConnection* conn, std::function<void(ColorScheme)> on_change)
      : conn_(conn), on_change_(std::move(on_change)) {
    // GLib delivers a signal in the context that was the thread's default at subscription; without
    // this push on_signal would not run on the loop's thread.
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(conn_, kPortalName, kSettingsInterface, "SettingChanged",
                                                       kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &GioThemePortal::on_signal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "theme-portal");
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~GioThemePortal() override {
    g_dbus_connection_signal_unsubscribe(conn_, subscription_);
    // Queued on the loop's own context: a quit before the loop first runs would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses loop_ and context_, so it must end before they are released. A thread cannot
    // join itself, so on_change must not destroy this object.
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::optional<ColorScheme> read() override {
    GError* error = nullptr;
    // Blocks the calling thread for at most 2000 ms and does not start the portal when it is not
    // running. A reply of another type than (v) counts as an error.
    GVariant* reply = g_dbus_connection_call_sync(conn_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                                                  g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    auto scheme = scheme_of(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return scheme;
  }

private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer user) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // ns and key borrow from parameters, while value is a new reference that is released below.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    std::optional<ColorScheme> scheme;
    // The subscription already filters by namespace; changes of its other keys still arrive and
    // are dropped here.
    if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) scheme = scheme_of(value);
    g_variant_unref(value);
    auto* self = static_cast<GioThemePortal*>(user);
    // Called on the theme-portal thread, so the callback must guard what it shares with other
    // threads.
    if (scheme && self->on_change_) self->on_change_(*scheme);
  }

  GDBusConnection* conn_;
  std::function<void(ColorScheme)> on_change_;
  // Declared before loop_, whose initialiser uses it.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  guint subscription_ = 0;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<ThemePortal>, std::string> connect_theme_portal(
    const std::string& address, std::function<void(ColorScheme)> on_change) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  return std::make_unique<GioThemePortal>(conn, std::move(on_change));
}

}  // namespace tavimo::platform
