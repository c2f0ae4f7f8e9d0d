/*
 * Builds and shows desktop notifications, and keeps the menu entry whose id they carry. At start a
 * detached thread creates or tags that entry with kNotificationId, the same id each toast is built
 * with. Later, a notify call builds its toast, hands it to a notification service and turns a
 * failure into one log warning, so callers get no result. Overloads without a service use the
 * session's own. A clicked clip toast comes back through on_clip_toast_activated to open the file
 * manager.
 */
#include "app/notifications.hpp"

#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "app/builtin.hpp"
#include "app/texts.hpp"
#include "core/log.hpp"
#include "core/worker.hpp"
#include "platform/notifications.hpp"
#include "platform/shortcut.hpp"

namespace tavimo::app {
namespace fs = std::filesystem;

std::string_view shortcut_change_name(ShortcutChange change) {
  switch (change) {
    case ShortcutChange::None: return "None";
    case ShortcutChange::Tagged: return "Tagged";
    case ShortcutChange::Created: return "Created";
  }
  return "None";
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  // On Linux this link names the running program's file, independent of argv and the working
  // directory.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::expected<ShortcutChange, std::string> ensure_start_menu_shortcut(platform::ShortcutStore& store,
                                                                      const fs::path& shortcut, std::string_view id,
                                                                      const ExecutableLookup& exe) {
  platform::ShortcutLink link;
  ShortcutChange change;
  if (!store.exists(shortcut)) {
    // The executable is looked up only on this branch, so a failed lookup cannot stop an existing
    // entry from being tagged.
    auto target = exe();
    if (!target) return std::unexpected(fmt::format("exe atual: {}", target.error()));
    if (auto r = store.create_folders(shortcut.parent_path()); !r)
      return std::unexpected(fmt::format("pasta do Menu Iniciar: {}", r.error()));
    if (auto r = link.set_target(*target); !r) return std::unexpected(fmt::format("exe atual: {}", r.error()));
    change = ShortcutChange::Created;
  } else {
    auto loaded = store.load(shortcut);
    if (!loaded) return std::unexpected(fmt::format("ler o atalho: {}", loaded.error()));
    link = std::move(*loaded);
    // Returns before the save, so an entry that already has the id is not rewritten.
    if (link.app_id() == std::string(id)) return ShortcutChange::None;
    change = ShortcutChange::Tagged;
  }
  link.set_app_id(std::string(id));
  // Both branches have only changed the link in memory; this writes it, and the change is reported
  // only if the write succeeds. A folder created above stays even if this fails.
  if (auto r = store.save(shortcut, link); !r) return std::unexpected(fmt::format("salvar o atalho: {}", r.error()));
  return change;
}

void ensure_notification_shortcut(platform::ShortcutStore& store, const std::optional<fs::path>& applications,
                                  const ExecutableLookup& exe) {
  if (!applications) {
    core::log::warn(texts::kNoShortcutFolder);
    return;
  }
  fs::path path = *applications / platform::kShortcutDesktopFile;
  auto change = ensure_start_menu_shortcut(store, path, kNotificationId, exe);
  if (!change) {
    core::log::warn(texts::kShortcutFailed, {{"err", change.error()}, {"path", path.string()}});
  } else if (*change != ShortcutChange::None) {
    // None logs nothing, so a start that finds the entry in order is silent.
    core::log::info(texts::kShortcutChanged, {{"change", shortcut_change_name(*change)}, {"path", path.string()}});
  }
}

void ensure_notification_shortcut() {
  ensure_notification_shortcut(platform::desktop_entry_store(), platform::applications_dir());
}

void init_notifications() {
  // Notifications name the desktop entry; there is no process-wide id to set on this platform.
  try {
    // The lambda captures nothing, so the detached thread does not depend on the lifetime of a
    // caller's object. Starting it can throw system_error, which costs only the entry check.
    std::thread([] {
      core::set_current_thread_name("notify-init");
      ensure_notification_shortcut();
    }).detach();
  } catch (const std::system_error& e) {
    core::log::warn(texts::kNotifyThread, {{"err", e.what()}});
  }
}

void on_clip_toast_activated(const fs::path& clip, const ToastActivation& event, const FileShower& shower) {
  (void)activation_arguments(event);  // a click on the notification or its action: the same
  if (auto r = shower(clip); !r) core::log::warn(texts::kExplorerFailed, {{"err", r.error()}});
}

Toast clip_saved_toast(const fs::path& clip, FileShower shower) {
  Toast t(kNotificationId);
  t.title(texts::kClipSavedTitle).text1(clip.filename().string());
  // Captured by value because the click can come long after this function has returned and its
  // arguments are gone.
  t.on_activated([clip, shower = std::move(shower)](const ToastActivation& event) {
    on_clip_toast_activated(clip, event, shower);
  });
  return t;
}

Toast clip_failed_toast(std::string_view error) {
  Toast t(kNotificationId);
  t.title(texts::kClipFailedTitle).text1(std::string(error));
  return t;
}

Toast control_request_toast(std::string_view member, bool play) {
  Toast t(kNotificationId);
  // The play flag picks the wording, and member fills its placeholder. fmt::runtime moves the
  // format check to run time, so a malformed text throws format_error here instead of failing the
  // build.
  t.title(texts::kControlRequestTitle)
      .text1(fmt::format(fmt::runtime(play ? texts::kControlRequestPlay : texts::kControlRequestControl), member))
      .text2(texts::kControlRequestHint);
  return t;
}

void notify_clip_saved(const fs::path& clip, platform::NotificationService& service, FileShower shower) {
  if (auto r = clip_saved_toast(clip, std::move(shower)).show(service); !r)
    core::log::warn(texts::kClipSavedFailed, {{"err", r.error().text()}});
}
void notify_clip_saved(const fs::path& clip) {
  notify_clip_saved(clip, platform::session_notifications(), platform::show_in_file_manager);
}

void notify_clip_failed(std::string_view error, platform::NotificationService& service) {
  if (auto r = clip_failed_toast(error).show(service); !r)
    core::log::warn(texts::kClipFailedFailed, {{"err", r.error().text()}});
}
void notify_clip_failed(std::string_view error) { notify_clip_failed(error, platform::session_notifications()); }

void notify_control_request(std::string_view member, bool play, platform::NotificationService& service) {
  if (auto r = control_request_toast(member, play).show(service); !r)
    core::log::warn(texts::kControlRequestFailed, {{"err", r.error().text()}});
}
void notify_control_request(std::string_view member, bool play) {
  notify_control_request(member, play, platform::session_notifications());
}

}  // namespace tavimo::app
