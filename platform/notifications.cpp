#include "platform/notifications.hpp"
#include "platform/spawn.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/worker.hpp"

namespace tavimo::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

std::string take_error(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

std::expected<GDBusConnection*, std::string> open_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) return std::unexpected(take_error(error));
  return conn;
}

class BusNotifications final : public NotificationService {
public:
  explicit BusNotifications(GDBusConnection* conn) : conn_(conn) {
    markup_ = query_markup();
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Signal callbacks run in the thread-default context current at subscription.
    g_main_context_push_thread_default(context_);
    action_sub_ = g_dbus_connection_signal_subscribe(conn_, kBusName, kBusName, "ActionInvoked", kObjectPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    closed_sub_ = g_dbus_connection_signal_subscribe(conn_, kBusName, kBusName, "NotificationClosed", kObjectPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      core::set_current_thread_name("notify-bus");
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~BusNotifications() override {
    g_dbus_connection_signal_unsubscribe(conn_, action_sub_);
    g_dbus_connection_signal_unsubscribe(conn_, closed_sub_);
    // Quitting from inside the loop cannot be lost to a loop that has not started running yet.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  std::expected<void, std::string> show(DesktopNotification n) override {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& [key, label] : n.actions) {
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!n.desktop_entry.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
    if (n.image_path) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(n.image_path->c_str()));
    if (n.sound == DesktopNotification::Sound::Silent)
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (n.sound == DesktopNotification::Sound::Named)
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.sound_name.c_str()));
    if (n.critical) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    if (n.progress_percent) g_variant_builder_add(&hints, "{sv}", "value", g_variant_new_int32(*n.progress_percent));

    std::string body = markup_ ? escape_notification_body(n.body) : n.body;
    GVariant* params = g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, "", n.summary.c_str(), body.c_str(),
                                     &actions, &hints, n.expire_timeout_ms);
    // Held across the call so that a signal for the new id waits until its handlers are stored.
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, kBusName, kObjectPath, kBusName, "Notify", params,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (!reply) return std::unexpected(take_error(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (n.on_action || n.on_closed) handlers_[id] = Handlers{std::move(n.on_action), std::move(n.on_closed)};
    return {};
  }

private:
  struct Handlers {
    std::function<void(const std::string&)> on_action;
    std::function<void()> on_closed;
  };

  bool query_markup() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn_, kBusName, kObjectPath, kBusName, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (!reply) {
      if (error) g_error_free(error);
      return true;  // escaping is the safe guess
    }
    bool markup = false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* cap = nullptr;
    while (g_variant_iter_next(iter, "&s", &cap))
      if (std::string_view(cap) == "body-markup") markup = true;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return markup;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<BusNotifications*>(self_ptr);
    std::string_view name = signal;
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      g_variant_get(params, "(u&s)", &id, &key);
      std::function<void(const std::string&)> handler;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->handlers_.find(id); it != self->handlers_.end()) handler = it->second.on_action;
      }
      if (handler) handler(key);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      std::function<void()> handler;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->handlers_.find(id); it != self->handlers_.end()) {
          handler = std::move(it->second.on_closed);
          self->handlers_.erase(it);
        }
      }
      if (handler) handler();
    }
  }

  GDBusConnection* conn_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint action_sub_ = 0;
  guint closed_sub_ = 0;
  bool markup_ = true;
  std::thread thread_;
  std::mutex mutex_;
  std::map<guint32, Handlers> handlers_;
};

class SessionNotifications final : public NotificationService {
public:
  std::expected<void, std::string> show(DesktopNotification n) override {
    std::call_once(once_, [this] {
      auto address = session_bus_address();
      if (!address) {
        failure_ = "no session bus";
        return;
      }
      auto service = connect_notification_service(*address);
      if (service) service_ = std::move(*service);
      else failure_ = service.error();
    });
    if (!service_) return std::unexpected(failure_);
    return service_->show(std::move(n));
  }

private:
  std::once_flag once_;
  std::unique_ptr<NotificationService> service_;
  std::string failure_;
};

}  // namespace

std::string escape_notification_body(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  fs::path bus = fs::path(runtime) / "bus";
  struct stat st {};
  if (::stat(bus.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(bus.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

std::expected<std::unique_ptr<NotificationService>, std::string> connect_notification_service(
    const std::string& address) {
  auto conn = open_bus(address);
  if (!conn) return std::unexpected(conn.error());
  return std::make_unique<BusNotifications>(*conn);
}

NotificationService& session_notifications() {
  // Never destroyed: handlers of shown notifications may fire until the process ends.
  static auto* service = new SessionNotifications();
  return *service;
}

std::expected<void, std::string> show_in_file_manager(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) return std::unexpected(ec.message());
  std::string reason = "no session bus";
  if (auto address = session_bus_address()) {
    if (auto conn = open_bus(*address)) {
      GError* error = nullptr;
      gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
      if (uri) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            *conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            &error);
        g_free(uri);
        if (reply) {
          g_variant_unref(reply);
          g_object_unref(*conn);
          return {};
        }
      }
      reason = take_error(error);
      g_object_unref(*conn);
    } else {
      reason = conn.error();
    }
  }
  // No file manager service: open the folder instead.
  if (auto started = spawn_detached({"xdg-open", absolute.parent_path().string()}); !started)
    return std::unexpected(reason + "; xdg-open: " + started.error());
  return {};
}

}  // namespace tavimo::platform
