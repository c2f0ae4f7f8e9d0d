/*
 * Covers the desktop notifications for clips and control requests, and the menu entry that carries
 * the notification id. Notification calls go to a fake service that records or refuses them, and
 * clicks are simulated by calling the stored on_action. The shortcut tests run the real desktop
 * entry store inside a temporary folder, except where a failing store is needed to reach an error
 * path. Failures of the notify calls are observed through captured log records, since those calls
 * give the tests no result to check.
 */
#include "app/notifications.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/builtin.hpp"
#include "core/log.hpp"
#include "platform/notifications.hpp"
#include "platform/shortcut.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

// Keeps accepted notifications in order so tests can read their text and fire their actions later.
// While refuse is set, show() returns that text as the error and records nothing.
struct FakeService : platform::NotificationService {
  std::vector<platform::DesktopNotification> shown;
  std::optional<std::string> refuse;
  std::expected<void, std::string> show(platform::DesktopNotification n) override {
    if (refuse) return std::unexpected(*refuse);
    shown.push_back(std::move(n));
    return {};
  }
};

using tavimo::testing::slurp;

// Replaces the lookup of the running executable with a known path, so the expected Exec line
// doesn't depend on where the test binary lives.
app::ExecutableLookup fixed_exe(fs::path p) {
  return [p] { return std::expected<fs::path, std::string>(p); };
}

}  // namespace

TEST(Notifications, ClipSavedShowsTheFileAndAClickShowsItInTheFileManager) {
  FakeService service;
  std::vector<fs::path> opened;
  app::FileShower shower = [&](const fs::path& p) -> std::expected<void, std::string> {
    opened.push_back(p);
    return {};
  };
  app::notify_clip_saved("/home/u/Videos/Tavimo/clip 1.mp4", service, shower);
  app::notify_clip_saved("/home/u/Videos/Tavimo/", service, shower);
  ASSERT_EQ(service.shown.size(), 2u);
  EXPECT_EQ(service.shown[0].summary, "Clipe salvo");
  EXPECT_EQ(service.shown[0].body, "clip 1.mp4");
  EXPECT_EQ(service.shown[1].body, "") << "a path without a file name gives an empty line";
  // The first notification's click still opens its own clip after a later one was shown.
  service.shown[1].on_action("default");
  service.shown[0].on_action("default");
  EXPECT_EQ(opened, (std::vector<fs::path>{"/home/u/Videos/Tavimo/", "/home/u/Videos/Tavimo/clip 1.mp4"}));
}

TEST(Notifications, FailuresAreOneWarningEach) {
  FakeService service;
  // The error text has to survive into the err field of the warning, which is why the loop below
  // searches for part of it. An exact count of three also rules out a second record for the same
  // failure.
  service.refuse = "The name org.freedesktop.Notifications was not provided by any .service files";
  core::log::Capture logs;
  app::notify_clip_saved("/a.mp4", service, [](const fs::path&) { return std::expected<void, std::string>(); });
  app::notify_clip_failed("disco cheio", service);
  app::notify_control_request("Ana", true, service);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 3u);
  const char* messages[] = {"notificação de clipe salvo", "notificação de clipe não salvo",
                            "notificação de pedido de controle"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].level, core::log::Level::Warn);
    EXPECT_EQ(records[i].message, messages[i]);
    ASSERT_NE(records[i].field("err"), nullptr);
    EXPECT_NE(records[i].field("err")->find("not provided"), std::string::npos);
  }

  // Here the notification itself worked and the file manager failed. That is a separate warning,
  // looked up by message because the three earlier records are still in the capture.
  app::on_clip_toast_activated("/a.mp4", {}, [](const fs::path&) {
    return std::expected<void, std::string>(std::unexpected(std::string("no xdg-open")));
  });
  auto explorer = logs.find("não abriu o Explorer no clipe");
  ASSERT_EQ(explorer.size(), 1u);
  EXPECT_EQ(*explorer[0].field("err"), "no xdg-open");
}

TEST(Notifications, ControlRequestTexts) {
  FakeService service;
  // The flag picks the wording: true asks to play with a game controller, false asks to control
  // the screen. The second line, telling where to answer, is the same for both.
  app::notify_control_request("Ana", true, service);
  app::notify_control_request("Bia", false, service);
  ASSERT_EQ(service.shown.size(), 2u);
  EXPECT_EQ(service.shown[0].summary, "Pedido de controle");
  EXPECT_EQ(service.shown[0].body,
            "Ana quer jogar na sua tela (controle de jogo)\nResponda no painel do tavimo (canto direito da sala)");
  EXPECT_EQ(service.shown[1].body,
            "Bia quer controlar a sua tela\nResponda no painel do tavimo (canto direito da sala)");
  EXPECT_FALSE(service.shown[0].on_action) << "only the clip-saved notification reacts to a click";
}

// The applications folder is not created here, so a successful run has to make it and a refused
// one can be checked for leaving it absent. Members are initialised in declaration order: apps
// needs dir, and entry needs apps.
struct ShortcutFixture : ::testing::Test {
  test::TempDir dir;
  fs::path apps = dir.path() / "share/applications";
  fs::path entry = apps / platform::kShortcutDesktopFile;
};

// Walks one entry through the three outcomes in turn: no file gives Created, a file with the right
// id is left alone, and a file with another id gives Tagged. Each step relies on the file left by
// the one before or written over it.
TEST_F(ShortcutFixture, CreatedThenNothingThenTaggedKeepingTheTarget) {
  core::log::Capture logs;
  app::ensure_notification_shortcut(platform::desktop_entry_store(), apps, fixed_exe("/opt/tavimo/tavimo-app"));
  auto created = logs.find("atalho do Menu Iniciar com o id das notificações");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(*created[0].field("change"), "Created");
  EXPECT_EQ(*created[0].field("path"), entry.string());
  std::string text = slurp(entry);
  EXPECT_NE(text.find("Exec=\"/opt/tavimo/tavimo-app\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(platform::kShortcutIdKey) + "=" + app::kNotificationId + "\n"), std::string::npos);

  logs.clear();
  app::ensure_notification_shortcut(platform::desktop_entry_store(), apps, fixed_exe("/elsewhere/tavimo-app"));
  EXPECT_TRUE(logs.records().empty()) << "an entry with the id is left alone";

  // Another id, and lines of the user's own: only the id changes, the target is never corrected.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Meu tavimo\nExec=/old/tavimo-app\n"
                       << platform::kShortcutIdKey << "=other.id\n[Desktop Action x]\nName=X\n";
  // The temporary stream above closes at the end of its statement, so the whole entry is on disk
  // before this call reads it.
  auto change = app::ensure_start_menu_shortcut(platform::desktop_entry_store(), entry, app::kNotificationId,
                                                fixed_exe("/new/tavimo-app"));
  ASSERT_TRUE(change) << change.error();
  EXPECT_EQ(*change, app::ShortcutChange::Tagged);
  // Comparing the full text pins the place as well as the value: the id line is replaced inside
  // the first group, ahead of the action group, and the old Exec stays despite the new path
  // offered.
  EXPECT_EQ(slurp(entry), std::string("[Desktop Entry]\nType=Application\nName=Meu tavimo\nExec=/old/tavimo-app\n") +
                              platform::kShortcutIdKey + "=" + app::kNotificationId + "\n[Desktop Action x]\nName=X\n");
  change = app::ensure_start_menu_shortcut(platform::desktop_entry_store(), entry, app::kNotificationId,
                                           fixed_exe("/new/tavimo-app"));
  // value_or turns an error into Created, so a failed call fails the comparison instead of reading
  // a missing value.
  EXPECT_EQ(change.value_or(app::ShortcutChange::Created), app::ShortcutChange::None);
}

TEST_F(ShortcutFixture, FailuresNameTheirStep) {
  // Reports no existing entry and accepts the folders, which leads the code to the save, where it
  // fails.
  struct FailingStore : platform::ShortcutStore {
    bool exists(const fs::path&) override { return false; }
    std::expected<platform::ShortcutLink, std::string> load(const fs::path&) override { return {}; }
    std::expected<void, std::string> create_folders(const fs::path&) override { return {}; }
    std::expected<void, std::string> save(const fs::path&, const platform::ShortcutLink&) override {
      return std::unexpected(std::string("Read-only file system"));
    }
  } store;
  auto r = app::ensure_start_menu_shortcut(store, entry, "id", fixed_exe("/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "salvar o atalho: Read-only file system");
  // The same store would still refuse the save, so getting the "exe atual" error shows that the
  // executable is looked up before anything is saved.
  r = app::ensure_start_menu_shortcut(store, entry, "id",
                                      [] { return std::expected<fs::path, std::string>(std::unexpected("gone")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "exe atual: gone");

  core::log::Capture logs;
  // No applications folder is known here. The wrapper returns normally and leaves one warning, so
  // startup can go on without a shortcut.
  app::ensure_notification_shortcut(store, std::nullopt, fixed_exe("/x"));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, core::log::Level::Warn);
  EXPECT_FALSE(fs::exists(apps)) << "without an applications folder nothing is touched";
}
