// The preference controls' effects on headless frames of the App: the link switch on the desktop's
// files, the clip settings and folders, the idle limit, the 120 FPS switch, the media-server rule and the
// monitor listing's cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/prefs_window.hpp"
#include "app/ui/transmit/transmit_panels.hpp"
#include "platform/url_scheme.hpp"
#include "tests/app/ui/support/test_app.hpp"
#include "tests/app/ui/transmit/transmit_app.hpp"
#include "tests/support/file_text.hpp"

namespace {

using namespace tavimo;

// XDG_DATA_HOME and XDG_CONFIG_HOME pointed into a temporary folder for the test's length.
class PcfXdgFolders {
public:
  // Both old values are saved before either variable is replaced. An unset variable is kept as
  // nullopt, so the destructor can tell it from one set to an empty string. The tests build this
  // object before their TestApp, so the app already runs with the temporary paths.
  PcfXdgFolders() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  }
  // A saved value is written back and a variable that was unset is removed again. The body runs
  // before dir_ is destroyed, so the environment is back in place before the temporary folder
  // object goes.
  ~PcfXdgFolders() {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path config() const { return dir_.path() / "config"; }

private:
  test::TempDir dir_;
  // The names are string literals, so keeping bare pointers to them is enough; the values are
  // copied, because setenv may invalidate what getenv returned.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The preferences open on `section`, a few frames drawn.
void pcf_open(test::TestApp& t, std::uint8_t section) {
  t->prefs_open = true;
  t->prefs_section = section;
  test::frames(t);
}

// The n-th on/off switch of the list (the switches carry no label), in drawing order.
const ui::AccessNode* pcf_switch(test::TestApp& t, std::size_t n) {
  // The count goes down only on nodes that pass the role and label tests, since && stops at the
  // first false. With n = 1 the first unlabelled switch lowers n to 0 and the second one is
  // returned. The pointer leads into the last frame's record, so it has to be looked up again
  // after drawing.
  for (const auto& node : t.runner().last().record.nodes)
    if (node.role == ui::AccessRole::CheckBox && node.label.empty() && n-- == 0) return &node;
  return nullptr;
}

void pcf_click_switch(test::TestApp& t, std::size_t n) {
  const ui::AccessNode* sw = pcf_switch(t, n);
  // A fatal assertion leaves only this helper, not the calling test, so after a missing switch the
  // caller's own expectations still run.
  ASSERT_NE(sw, nullptr);
  t.runner().click_at(sw->rect.center());
  test::frames(t);
}

// Three clicks take the link setting through off, on and off, and each step checks the setting,
// the toast, the desktop entry and mimeapps.list together. The foreign lines must survive each
// rewrite, not just the last one.
TEST(PrefControlsFrames, LinkSwitchWritesTheHandlerAndKeepsTheOtherAssociations) {
  PcfXdgFolders xdg;
  const std::filesystem::path mimeapps = xdg.config() / "mimeapps.list";
  const std::filesystem::path entry = xdg.data() / "applications" / platform::kSchemeDesktopFile;
  const std::string others =
      "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n";
  std::filesystem::create_directories(xdg.config());
  std::ofstream(mimeapps) << others;

  test::TestApp t(test::transmit_app_options());
  // The first step expects the click to switch off, so the setting has to start on.
  ASSERT_TRUE(t->user_settings.open_links_in_app);
  pcf_open(t, 0);
  struct Step {
    bool on;
    std::string_view toast;
    app::NoticeKind kind;
  };
  for (const Step& step : {Step{false, "Links do Discord abrem no navegador", app::NoticeKind::Info},
                           Step{true, "Links do Discord abrem neste app", app::NoticeKind::Success},
                           Step{false, "Links do Discord abrem no navegador", app::NoticeKind::Info}}) {
    pcf_click_switch(t, 0);  // item 1 is the first switch of "Geral"
    EXPECT_EQ(t->user_settings.open_links_in_app, step.on);
    ASSERT_FALSE(t->notices.empty());
    EXPECT_EQ(t->notices.back().text, step.toast);
    EXPECT_EQ(t->notices.back().kind, step.kind);
    // The desktop entry exists exactly while the switch is on: absent after step one, written by
    // step two, removed by step three.
    EXPECT_EQ(std::filesystem::exists(entry), step.on);
    const std::string now = tavimo::testing::slurp(mimeapps);
    for (std::string_view line : {"text/html=firefox.desktop", "[Added Associations]", "image/png=gimp.desktop;"})
      EXPECT_NE(now.find(line), std::string::npos) << line;
    EXPECT_EQ(now.find("x-scheme-handler/tavimo=") != std::string::npos, step.on);
  }
  // The comparison is byte for byte, so blank lines and the order of the sections count too.
  EXPECT_EQ(tavimo::testing::slurp(mimeapps), others) << "on and off again leaves the file as it was";
}

TEST(PrefControlsFrames, LinkSwitchFailureIsAnErrorToastAndTheChoiceStays) {
  PcfXdgFolders xdg;
  std::filesystem::create_directories(xdg.data());
  // A regular file at the folder's path makes creating the folder fail whatever the user's rights
  // are, which a read-only folder would not do for root.
  std::ofstream(xdg.data() / "applications") << "a file where the folder should be";
  test::TestApp t(test::transmit_app_options());
  // Switching on is the direction that has to write the entry, so the setting starts off.
  t->user_settings.open_links_in_app = false;
  pcf_open(t, 0);
  pcf_click_switch(t, 0);
  EXPECT_TRUE(t->user_settings.open_links_in_app);
  ASSERT_FALSE(t->notices.empty());
  EXPECT_TRUE(t->notices.back().text.starts_with("registro do esquema: ")) << t->notices.back().text;
  EXPECT_EQ(t->notices.back().kind, app::NoticeKind::Error);
}

TEST(PrefControlsFrames, ClipSettingsGoToTheSessionAndOpenFolderCreatesIt) {
  test::TestApp t(test::transmit_app_options());
  const std::filesystem::path fallback = t.dir.path() / "Vídeos" / "Tavimo";
  t->workers.default_clip_dir = [fallback] { return fallback; };
  // A folder of nothing but spaces and tabs counts as blank, so the commands below must carry the
  // fallback and not this text.
  t->user_settings.clip_dir = "  \t ";
  t->prefs_search = "clipe";  // the clip rows at the top of the list
  pcf_open(t, 3);
  // Drops whatever opening the window sent, so the counts below belong to the clicks alone.
  t.session().take();

  ASSERT_TRUE(t.runner().click("15 s", ui::AccessRole::RadioButton));
  test::frames(t);
  EXPECT_EQ(t->user_settings.clip_seconds, 15u);
  auto sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<session::command::SetClipSettings>(sent[0]),
            (session::command::SetClipSettings{fallback, 15}));
  ASSERT_TRUE(t.runner().click("15 s", ui::AccessRole::RadioButton));  // the chosen length again: nothing
  test::frames(t);
  EXPECT_TRUE(t.session().take().empty());

  ASSERT_TRUE(t.runner().click("Abrir pasta", ui::AccessRole::Button));
  test::frames(t);
  // The test itself never makes this folder, so finding it here shows that the app created it
  // before opening it.
  EXPECT_TRUE(std::filesystem::is_directory(fallback));
  ASSERT_EQ(t.opened_folders.size(), 1u);
  EXPECT_EQ(t.opened_folders.back(), fallback);

  // A typed folder is sent trimmed at once.
  const ui::AccessNode* field = t.runner().last().record.find("Em branco: " + fallback.string(), ui::AccessRole::TextInput);
  // The field is found through its blank-state text, which names the default folder.
  ASSERT_NE(field, nullptr);
  // The stored spaces are emptied first, so the typed text does not end up next to them.
  t->user_settings.clip_dir.clear();
  t.runner().click_at(field->rect.center());
  test::frames(t);
  const std::filesystem::path typed = t.dir.path() / "clipes";
  t.runner().type_text(" " + typed.string());
  test::frames(t);
  sent = t.session().take();
  // Typing may send more than one command, so only the last one is compared. It must carry the
  // path without its leading space, and the 15 seconds chosen earlier.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::get<session::command::SetClipSettings>(sent.back()), (session::command::SetClipSettings{typed, 15}));
}

TEST(PrefControlsFrames, LogFolderIsCreatedAndOpened) {
  PcfXdgFolders xdg;
  test::TestApp t(test::transmit_app_options());
  pcf_open(t, 6);
  ASSERT_TRUE(t.runner().click("Abrir pasta", ui::AccessRole::Button));
  test::frames(t);
  // The log folder lies under XDG_DATA_HOME, which is why this test needs the temporary folders;
  // otherwise it would create one in the user's own data folder.
  const std::filesystem::path logs = xdg.data() / "tavimo-app" / "logs";
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  ASSERT_EQ(t.opened_folders.size(), 1u);
  EXPECT_EQ(t.opened_folders.back(), logs);
}

TEST(PrefControlsFrames, IdleLimitSendsOnlyAChange) {
  test::TestApp t(test::transmit_app_options());
  t->prefs_search = "revogar o controle após";
  pcf_open(t, 4);
  t.session().take();
  // The menu items are in the record only once the opened list has been drawn, hence the frames
  // between the two clicks. The assertions leave only the lambda.
  const auto choose = [&](std::string_view option) {
    ASSERT_TRUE(t.runner().click("prefs-control-idle", ui::AccessRole::ComboBox));
    test::frames(t);
    ASSERT_TRUE(t.runner().click(option, ui::AccessRole::MenuItem)) << option;
    test::frames(t);
  };
  choose("10 min");  // the default 10 stored already
  EXPECT_TRUE(t.session().take().empty());
  choose("Nunca");
  auto sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  // Choosing no limit still sends a command, with 0 seconds, and the stored minutes become 0 as
  // well.
  EXPECT_EQ(std::get<session::command::SetControlIdleLimit>(sent[0]).seconds, 0u);
  EXPECT_EQ(t.ui().memory().get<std::uint64_t>(ui::Id("prefs-control-idle-minutes")), 0u);
  const ui::AccessNode* combo = t.runner().last().record.find("prefs-control-idle", ui::AccessRole::ComboBox);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->value, "Nunca");
}

TEST(PrefControlsFrames, Switching120FpsOffLowersOnlyASharePreset) {
  struct Case {
    settings::TransmitMode mode;
    std::uint32_t after;
  };
  // Both cases start at 90 fps with the 120 FPS switch on. A share falls to 60, while remote
  // control keeps its 90.
  for (const Case& c : {Case{settings::TransmitMode::Share, 60}, Case{settings::TransmitMode::RemoteControl, 90}}) {
    test::TestApp t(test::transmit_app_options());
    t->user_settings.experimental_120fps = true;
    t->user_settings.preset.mode = c.mode;
    t->user_settings.preset.fps = 90;
    pcf_open(t, 3);
    pcf_click_switch(t, 0);  // item 20 is the first switch of "Transmitir"
    EXPECT_FALSE(t->user_settings.experimental_120fps);
    EXPECT_EQ(t->user_settings.preset.fps, c.after);
  }
}

TEST(PrefControlsFrames, DirectConnectionGreyedOnlyInARoomWithoutMediaServer) {
  struct Case {
    bool in_room;
    bool sfu;
    bool enabled;
  };
  // The switch is disabled in one case only, in a room whose status reports no media server.
  // Outside a room it stays usable.
  for (const Case& c : {Case{false, true, true}, Case{true, true, true}, Case{true, false, false}}) {
    test::TestApp t(test::transmit_app_options());
    session::SessionStatus status = c.in_room ? test::StatusBuilder().in_room().build() : session::SessionStatus{};
    status.sfu_available = c.sfu;
    t.set_status(status);
    // The starting value is read instead of assumed, so the test holds for either default. A click
    // must flip the setting when the switch is enabled and leave it alone when it is greyed.
    const bool before = t->user_settings.p2p_direct;
    pcf_open(t, 2);
    const ui::AccessNode* sw = pcf_switch(t, 0);  // item 14 is the first switch of "Assistir"
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->enabled, c.enabled) << c.in_room << c.sfu;
    pcf_click_switch(t, 0);
    EXPECT_EQ(t->user_settings.p2p_direct != before, c.enabled) << c.in_room << c.sfu;
  }
}

TEST(PrefControlsFrames, MonitorsListedAtMostEveryTwoSecondsAndChosenByRow) {
  test::TestApp t(test::transmit_app_options());
  int listings = 0;
  std::vector<capture::MonitorRow> rows{{"DP-1", "Dell", 0, 0, 2560, 1440, true}};
  // The lambda reads rows by reference, so the monitor added later appears at the next listing and
  // not before.
  t->workers.monitor_rows = [&] {
    ++listings;
    return rows;
  };
  pcf_open(t, 1);
  // Opening drew three frames, yet the rows were fetched once.
  EXPECT_EQ(listings, 1);
  rows.push_back({"HDMI-1", "LG", 2560, 0, 1920, 1080, false});
  for (int i = 0; i < 19; ++i) {  // 1.9 s with the combo box closed
    t.clock().advance(std::chrono::milliseconds(100));
    t.frame();
  }
  EXPECT_EQ(listings, 1);
  // The clock now stands 2.1 s after the first listing, past the two seconds, so this frame
  // fetches the rows again and the second monitor becomes known.
  t.clock().advance(std::chrono::milliseconds(200));
  t.frame();
  EXPECT_EQ(listings, 2);

  ASSERT_TRUE(t.runner().click("prefs-fullscreen-monitor", ui::AccessRole::ComboBox));
  test::frames(t);
  EXPECT_NE(t.runner().last().record.find("1: Dell (2560×1440) · principal", ui::AccessRole::MenuItem), nullptr);
  ASSERT_TRUE(t.runner().click("2: LG (1920×1080)", ui::AccessRole::MenuItem));
  test::frames(t);
  // The choice keeps the device, the name and the size but not the position, so the x of 2560 is
  // missing here.
  EXPECT_EQ(t->user_settings.fullscreen_monitor,
            (settings::FullscreenMonitor{settings::FullscreenMonitor::Chosen{"HDMI-1", "LG", 1920, 1080}}));
  const ui::AccessNode* combo = t.runner().last().record.find("prefs-fullscreen-monitor", ui::AccessRole::ComboBox);
  ASSERT_NE(combo, nullptr);
  // The closed box leaves out the row number that the menu item carries.
  EXPECT_EQ(combo->value, "LG (1920×1080)");
  EXPECT_LE(listings, 2);
}

}  // namespace
