// App::create over fake workers: what each start-up step leaves in the App and the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/ui/texts.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using test::TestApp;
using test::TestAppOptions;

TestAppOptions stored(settings::Settings s) {
  TestAppOptions o;
  o.stored = std::move(s);
  return o;
}

// A generated id has exactly 32 lowercase hexadecimal digits. None of the stored ids used in these
// tests has that form, so a match proves a replacement.
bool is_fresh_device_id(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(AppObjectCreate, InvalidDeviceIdIsReplacedAndAValidOneKept) {
  const std::string kept(64, 'a');
  struct Case {
    // "abcdefg" is too short with 7 characters, and "abc_defgh" fails on its underscore. 64
    // characters are accepted, and so are capitals, digits and a hyphen.
    std::string stored;
    bool replaced;
  } cases[] = {{"abcdefg", true}, {"abc_defgh", true}, {kept, false}, {"Device-01", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    settings::Settings s;
    s.device_id = c.stored;
    TestApp t(stored(s));
    if (c.replaced) EXPECT_TRUE(is_fresh_device_id(t->user_settings.device_id)) << t->user_settings.device_id;
    else EXPECT_EQ(t->user_settings.device_id, c.stored);
  }
}

TEST(AppObjectCreate, UnreadableStoredSettingsGiveTheDefaults) {
  TestAppOptions o;
  // The text cannot be parsed. Start-up carries on with default settings and then fills in a
  // device id as for a first run.
  o.stored_text = "(não é ron";
  TestApp t(o);
  EXPECT_EQ(t->user_settings.room, settings::Settings{}.room);
  EXPECT_TRUE(is_fresh_device_id(t->user_settings.device_id));
}

TEST(AppObjectCreate, UiCadenceFollowsTheHighestRefreshRateWithin24To1000Hz) {
  using std::chrono::microseconds;
  // Both limits belong to the range: 24 Hz gives about 41.7 ms and 1000 Hz gives 1000 µs. The
  // neighbours 23 and 1001 are not moved to the nearest limit but replaced by the 60 Hz period, as
  // is a missing rate.
  struct Case {
    std::optional<std::uint32_t> hz;
    core::Duration period;
  } cases[] = {{23, ui_cadence_for(60)},           {24, std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / 24))},
               {1000, microseconds(1000)},         {1001, ui_cadence_for(60)},
               {std::nullopt, ui_cadence_for(60)}, {144, std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / 144))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz.value_or(0));
    TestAppOptions o;
    o.refresh_hz = c.hz;
    TestApp t(o);
    EXPECT_EQ(t->ui_cadence, c.period);
    auto line = t.log().find(ui_texts::kUiCadence);
    ASSERT_EQ(line.size(), 1u);
    // The log shows the rate as reported, so 23 appears there even though the period used is the
    // one for 60.
    EXPECT_EQ(*line[0].field("hz"), c.hz ? std::to_string(*c.hz) : "nenhum");
  }
  // Several rows use ui_cadence_for(60) as their expected value, so its own result is pinned down
  // here.
  EXPECT_EQ(ui_cadence_for(60), std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / 60)));
}

TEST(AppObjectCreate, WithoutRendererTheWindowRunsWithTheErrorLineAndNoHdrSurface) {
  // The default options provide no renderer. Creation must still succeed, with a null gpu and one
  // error line.
  TestApp t;
  EXPECT_FALSE(t->hdr_surface);
  EXPECT_EQ(t->gpu, nullptr);
  auto error = t.log().find(ui_texts::kNoRenderer);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, core::log::Level::Error);
  auto surface = t.log().find(ui_texts::kWindowSurface);
  ASSERT_EQ(surface.size(), 1u);
  EXPECT_EQ(*surface[0].field("hdr_surface"), "false");
  t.frame();  // and a frame runs
}

TEST(AppObjectCreate, CodecListP010SetAndThePresetCodec) {
  {
    settings::Settings s;
    s.preset.codec = settings::VideoCodec::Av1;
    TestAppOptions o = stored(s);
    o.encoders = {settings::VideoCodec::H265, settings::VideoCodec::Vp9};
    o.p010 = {"fake-h265"};
    TestApp t(o);
    ASSERT_EQ(t->encoders.size(), 2u);
    EXPECT_EQ(t->encoders[0].codec, settings::VideoCodec::H265);
    EXPECT_EQ(t->encoders[1].codec, settings::VideoCodec::Vp9);
    // The set holds encoder names, not codecs, and contains just the one name that was reported.
    EXPECT_EQ(t->p010_encoders, (std::set<std::string, std::less<>>{"fake-h265"}));
    EXPECT_EQ(t->user_settings.preset.codec, settings::VideoCodec::H265) << "becomes the first available codec";
  }
  {
    settings::Settings s;
    s.preset.codec = settings::VideoCodec::Av1;
    TestAppOptions o = stored(s);
    // With an empty list there is no first codec to fall back on, so the stored choice is left
    // alone.
    o.encoders = {};
    TestApp t(o);
    EXPECT_TRUE(t->encoders.empty());
    EXPECT_EQ(t->user_settings.preset.codec, settings::VideoCodec::Av1) << "stays as stored";
  }
}

TEST(AppObjectCreate, HotkeyFailuresBecomeErrorNoticesInSlotOrder) {
  settings::Settings s;
  s.clip_hotkey_own = "Ctrl+Alt+F10";
  s.panic_hotkey = "Nada+1";
  s.monitor_hotkey = "Nada+2";
  TestAppOptions o = stored(s);
  // The refusals are listed in reverse. The notices must still follow the slots, panic before
  // monitor, which shows that their order does not come from this list.
  o.refused_hotkeys = {"Nada+2", "Nada+1"};
  TestApp t(o);
  ASSERT_NE(t.hotkeys, nullptr);
  ASSERT_EQ(t.hotkeys->bound.size(), 1u);
  EXPECT_EQ(t.hotkeys->bound[0], (std::pair<std::uint8_t, std::string>{0, "Ctrl+Alt+F10"}));
  ASSERT_EQ(t->notices.size(), 2u);
  EXPECT_EQ(t->notices[0].text, "recusado: Nada+1");
  EXPECT_EQ(t->notices[1].text, "recusado: Nada+2");
  for (const auto& n : t->notices) EXPECT_EQ(n.kind, NoticeKind::Error);
  // The refused texts are recorded as well, so this array tells what was tried, not what is bound.
  // The bound list above has slot 0 only.
  EXPECT_EQ(t->applied_hotkeys, (std::array<std::string, 3>{"Ctrl+Alt+F10", "Nada+1", "Nada+2"}));
}

TEST(AppObjectCreate, RefusedHotkeyManagerIsOneErrorNotice) {
  TestAppOptions o;
  // When the manager itself cannot be made there is one notice for the whole feature, not one for
  // each hotkey, and the pointer stays null.
  o.hotkey_manager = false;
  TestApp t(o);
  EXPECT_EQ(t->hotkeys, nullptr);
  ASSERT_EQ(t->notices.size(), 1u);
  EXPECT_EQ(t->notices[0].text, "sem atalhos");
  EXPECT_EQ(t->notices[0].kind, NoticeKind::Error);
}

TEST(AppObjectCreate, TrayWithTwoItemsOrItsWarning) {
  {
    TestApp t;
    EXPECT_NE(t->tray, nullptr);
    EXPECT_TRUE(t->tray_events.has_value());
    // The optional must hold a value before the handler is dereferenced further down.
    ASSERT_TRUE(t->tray_menu_handler.has_value());
    EXPECT_EQ(t.tray_tooltips, std::vector<std::string>{"tavimo-app"});
    EXPECT_TRUE(t.log().find(ui_texts::kNoTray).empty());
    // "Sair" on the menu reaches the App's receiver.
    on_tray_menu_event(*t->tray_menu_handler, TrayMenuEvent{"Sair"});
    auto got = t->tray_events->try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, TrayCommand::Quit);
  }
  {
    // Without a tray, neither the object nor the receiver exists, so code that reads tray events
    // has to check for the missing channel. The reason is kept in the warning's field.
    TestAppOptions o;
    o.tray = false;
    TestApp t(o);
    EXPECT_EQ(t->tray, nullptr);
    EXPECT_FALSE(t->tray_events.has_value());
    auto warn = t.log().find(ui_texts::kNoTray);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, core::log::Level::Warn);
    EXPECT_EQ(*warn[0].field("err"), platform::kNoTray);
  }
}

TEST(AppObjectCreate, ClipSettingsGoToTheSessionWithTheDefaultFolderForABlankOne) {
  struct Case {
    std::string clip_dir;
    // A folder made only of blanks counts as unset and becomes the default one. Any other text is
    // passed on as it stands, and the seconds go through unchanged in both cases.
    std::filesystem::path folder;
  } cases[] = {{"  ", "/home/teste/Vídeos/tavimo"}, {"/srv/clipes", "/srv/clipes"}};
  for (const auto& c : cases) {
    settings::Settings s;
    s.clip_dir = c.clip_dir;
    s.clip_seconds = 45;
    TestApp t(stored(s));
    auto clips = t.session().sent<session::command::SetClipSettings>();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].folder, c.folder);
    EXPECT_EQ(clips[0].seconds, 45u);
  }
}

TEST(AppObjectCreate, UrlSchemeRegisteredOnlyWhenLinksOpenHereAndItIsMissing) {
  // Registration needs three things together: links are to open here, the scheme is not registered
  // yet, and the path of the executable is known. Each of the first three rows lacks one of them.
  struct Case {
    bool open_links;
    bool registered;
    std::optional<std::filesystem::path> exe;
    bool registers;
  } cases[] = {{false, false, "/opt/t/tavimo-app", false},
               {true, true, "/opt/t/tavimo-app", false},
               {true, false, std::nullopt, false},
               {true, false, "/opt/t/tavimo-app", true}};
  for (const auto& c : cases) {
    settings::Settings s;
    s.open_links_in_app = c.open_links;
    TestAppOptions o = stored(s);
    o.scheme_registered = c.registered;
    o.executable = c.exe;
    TestApp t(o);
    EXPECT_EQ(t.registered_schemes.size(), c.registers ? 1u : 0u);
  }
  settings::Settings s;
  TestAppOptions o = stored(s);
  // A failed registration does not stop start-up. It leaves one log line with the error text.
  o.scheme_error = "sem pasta";
  TestApp t(o);
  auto warn = t.log().find(ui_texts::kSchemeRegistration);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("err"), "sem pasta");
}

TEST(AppObjectCreate, LatencyTraceFollowsThePreference) {
  settings::Settings s;
  s.trace_latency = true;
  TestApp on(stored(s));
  // The comparison with a list of one element also proves that the switch is set exactly once.
  // When the preference is off, false is still passed on explicitly.
  EXPECT_EQ(on.latency_trace_set, std::vector<bool>{true});
  TestApp off;
  EXPECT_EQ(off.latency_trace_set, std::vector<bool>{false});
}

TEST(AppObjectCreate, FixedAnswersOfTheFrameworkInterface) {
  TestApp t;
  EXPECT_EQ(App::auto_save_interval(), std::chrono::seconds(30));
  auto c = t->clear_color();
  // The expected values are rounded to four decimals, hence the tolerance.
  EXPECT_NEAR(c[0], 0.0314f, 1e-4);
  EXPECT_NEAR(c[3], 0.7059f, 1e-4);
  EXPECT_TRUE(t->persist_ui_memory());
  EXPECT_TRUE(t->mark_texture.has_value()) << "the mark decodes";
}

TEST(AppObjectExit, ExitHookSavesStopsSurroundAndLeavesOnce) {
  TestApp t;
  // Clears the start-up commands before the exit is observed.
  t.session().take();
  t->on_exit();
  // The hook may be called more than once. The second call must not stop the surround sound or
  // send Leave again, so both counts below stay at 1.
  t->on_exit();
  EXPECT_TRUE(std::filesystem::exists(t.dir.path() / "app.ron"));
  EXPECT_EQ(t.surround_stops, 1);
  EXPECT_EQ(t.session().sent<session::command::Leave>().size(), 1u);
}

}  // namespace
}  // namespace tavimo::app
