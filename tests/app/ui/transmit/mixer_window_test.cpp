/*
 * Checks the transmission mixer window at two levels: as a pure model of placed widgets and as
 * headless frames of the drawn window. The model tests change the fixture's configuration or
 * status, build a new model and look widgets up by name, or send an intent and read back the
 * configuration. A sweep over panel widths then checks geometrically that widgets stay apart. The
 * frame tests draw the window through a runner and operate it by accessibility labels. In both
 * levels a boolean result tells whether the change is to be sent at once.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/mixer_window.hpp"
#include "core/utf8.hpp"
#include "tests/app/ui/transmit/mixer_fixture.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::transmit;
using settings::MixerMode;

// The width is the screen's less 48, held between 260 and 896: 840 gives 792, while 200 would give
// 152 and is raised to 260. The cases sit on both sides of the two breakpoints: compact starts
// below 800 and narrow below 560.
TEST(MixerWindow, GeometryBreakpoints) {
  struct Case {
    float screen;
    float w;
    bool narrow;
    bool compact;
  };
  for (const Case& c : {Case{1280, 896, false, false}, Case{840, 792, false, true}, Case{848, 800, false, false},
                        Case{608, 560, false, true}, Case{607, 559, true, true}, Case{200, 260, true, true}}) {
    const MixerGeometry g = mixer_geometry({c.screen, 800}, mixer_desired_height(800));
    EXPECT_EQ(g.w, c.w) << c.screen;
    EXPECT_EQ(g.narrow, c.narrow) << c.screen;
    EXPECT_EQ(g.compact, c.compact) << c.screen;
  }
  EXPECT_EQ(mixer_geometry({1280, 800}, mixer_desired_height(800)).h, 741);
  // The bands' minimum wins over a small desired height, the screen over both.
  EXPECT_EQ(mixer_geometry({400, 2000}, 10).h, 88 + 228 + 100 + 60);
  // A screen 300 high leaves 284, 16 less than itself, although the bands ask for 476.
  EXPECT_EQ(mixer_geometry({400, 300}, 10).h, 284);
}

struct MixerWindowTest : ::testing::Test {
  test::MixerFixture f;
  MixerWindowModel model(float screen_w = 1280, float screen_h = 800) {
    // The state is taken afresh for each call and lives as a local because the model function
    // takes it as a named object. Changes made to the fixture between two calls therefore show in
    // the next model.
    auto s = f.state();
    return mixer_window_model(f.config, s, f.inputs(screen_w, screen_h));
  }
  // Applies the intent straight to the fixture's configuration. The result is the send-now flag,
  // not a success flag: resetting the levels returns false and still changes the volume.
  bool apply(const MixerIntent& intent) {
    auto s = f.state();
    return apply_mixer_intent(f.config, s, intent, f.unavailable.has_value());
  }
};

TEST_F(MixerWindowTest, NarrowLayoutDropsTheMeterAndMovesTheFooterButtons) {
  // A screen of 600 gives a panel of 552, under the narrow limit of 560.
  const MixerWindowModel narrow = model(600);
  EXPECT_EQ(narrow.find("master-meter"), nullptr);
  // The button's top lies 64 below the start of the 100 px at the bottom, so 36 px above the
  // panel's lower edge.
  EXPECT_EQ(narrow.find("done")->rect.min.y, narrow.geometry.h - 100 + 64);
  // 840 gives 792: compact but not narrow, so the meter stays while the mode badge goes.
  const MixerWindowModel compact = model(840);
  ASSERT_NE(compact.find("master-meter"), nullptr);
  EXPECT_EQ(compact.find("mode-badge"), nullptr);
  EXPECT_EQ(compact.find("filter")->rect.max.y + 6, compact.find("clear-list")->rect.min.y);  // above the buttons
  const MixerWindowModel wide = model(848);
  EXPECT_EQ(wide.find("mode-badge")->text, "Áudio da fonte • PulseAudio");
  EXPECT_EQ(wide.find("filter")->rect.min.y, wide.find("clear-list")->rect.min.y);  // one row
  f.config.mode = MixerMode::Applications;
  EXPECT_EQ(model().find("mode-badge")->text, "Isolamento • PulseAudio");
  // Surround takes over the badge text even though the mode is still Applications.
  f.config.surround = true;
  EXPECT_EQ(model().find("mode-badge")->text, "Surround • dispositivo virtual");
}

// Text extents: a label's line is clipped to its rect; every character taken as 0.62 of the size wide and
// the line as 1.2 of it high, more than the theme's fonts need.
Rect mixer_extent(const MixerWidget& w) {
  Rect r = w.rect;
  if (w.kind == MixerWidgetKind::Label) {
    // Scalars are counted, not bytes, because accented letters take two bytes in UTF-8: "Áudio" is
    // 5 characters in 6 bytes. At size 10 it is taken as 31 px wide, or less where the rect ends
    // earlier.
    r.max.x = std::min(r.max.x, r.min.x + 0.62f * w.size * static_cast<float>(core::count_scalars(w.text)));
    const float c = r.center().y;  // one line, 1.2 of the size high, centred
    // The centre is stored first because it depends on both edges, and moving min.y would shift it
    // before max.y is worked out.
    r.min.y = std::max(r.min.y, c - 0.6f * w.size);
    r.max.y = std::min(r.max.y, c + 0.6f * w.size);
  }
  return r;
}

// The comparisons are strict, so rects that share an edge do not overlap: 0 to 10 and 10 to 20 are
// apart. A rect of no width strictly inside another still counts as overlapping.
bool mixer_overlap(const Rect& a, const Rect& b) {
  return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}
// Edges may coincide, so a rect is inside itself and a widget may touch the panel's border.
bool mixer_inside(const Rect& inner, const Rect& outer) {
  return inner.min.x >= outer.min.x && inner.min.y >= outer.min.y && inner.max.x <= outer.max.x &&
         inner.max.y <= outer.max.y;
}

// Widgets may only overlap a fill that holds them whole (a button on the master row, a glyph in its tile).
void mixer_expect_apart(const std::vector<MixerWidget>& widgets, const Rect& panel, const std::string& where) {
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const Rect a = mixer_extent(widgets[i]);
    EXPECT_TRUE(mixer_inside(a, panel)) << where << ": " << widgets[i].name;
    // Starting at i + 1 visits a pair once and keeps a widget from being compared with itself.
    for (std::size_t j = i + 1; j < widgets.size(); ++j) {
      const Rect b = mixer_extent(widgets[j]);
      if (!mixer_overlap(a, b)) continue;
      // Both directions are tested, so it doesn't matter which of the two comes first in the list.
      // Two widgets that are not fills fail on any overlap, even when one holds the other.
      const bool held = (widgets[i].kind == MixerWidgetKind::Fill && mixer_inside(b, a)) ||
                        (widgets[j].kind == MixerWidgetKind::Fill && mixer_inside(a, b));
      EXPECT_TRUE(held) << where << ": " << widgets[i].name << " over " << widgets[j].name;
    }
  }
}

TEST_F(MixerWindowTest, OverlapPropertyForEveryWidth) {
  f.config.mode = MixerMode::Applications;
  // The long name forces clipping, and two process numbers and a level fill more of the row than a
  // bare entry would.
  f.add("/usr/lib/firefox/firefox", "Firefox com um nome bem comprido para cortar", true, {41200, 41201}, -12.0f);
  // With a level present the master meter is laid out in its live form.
  f.status.mixer_status.level = session::AudioLevel{-20, -10};
  const std::set<std::string> backgrounds{"panel", "header", "controls-band", "footer"};
  for (int W = 260; W <= 896; ++W) {
    // Adding 48 undoes the side margin, so the loop variable is the panel width itself: 260 needs
    // a screen of 308, 896 one of 944.
    const MixerWindowModel m = model(static_cast<float>(W + 48), 800);
    // Stops the test if the clamp or the margin changes, since the sweep would then check other
    // widths than it reports.
    ASSERT_EQ(m.geometry.w, W);
    std::vector<MixerWidget> shown;
    for (const MixerWidget& w : m.widgets)
      if (!backgrounds.contains(w.name)) shown.push_back(w);
    mixer_expect_apart(shown, Rect::from_size({0, 0}, {m.geometry.w, m.geometry.h}), "W " + std::to_string(W));
    // One row, at the list's width and with a scroll bar taking 16 of it.
    for (float rw : {m.list.width(), m.list.width() - 16}) {
      auto s = f.state();
      const auto& key = f.listed.front();
      const MixerRowModel row = mixer_row_model(key, f.config.applications.at(key), mixer_live_app(f.discovery, key),
                                                f.status, false, s, rw);
      std::vector<MixerWidget> parts;
      for (const MixerWidget& w : row.widgets)
        if (w.name != "row-glyph" && w.name != "row-badge-text") parts.push_back(w);
      const Rect inner{{12, 0}, {rw - 12, row.height}};  // the row's 12-px margin
      mixer_expect_apart(parts, inner, "row " + std::to_string(rw));
    }
    if (HasFailure()) break;  // one width's report is enough
  }
}

TEST_F(MixerWindowTest, TabsCountSelectionAndIgnoreApplicationsWhileUnavailable) {
  EXPECT_EQ(model().find("tab-applications")->text, "Aplicativos (0)");
  f.add("/a", "A", true);
  f.add("/b", "B", false);
  // The tab counts selected applications, not listed ones: two were added and one is selected.
  EXPECT_EQ(model().find("tab-applications")->text, "Aplicativos (1)");
  f.unavailable = "sem mixer";
  EXPECT_FALSE(model().find("tab-applications")->enabled);
  // Without a mixer the switch is refused: the result is false and the mode keeps its old value.
  EXPECT_FALSE(apply(mixer_intent::SetMode{MixerMode::Applications}));
  EXPECT_EQ(f.config.mode, MixerMode::Source);
  f.config.mode = MixerMode::Applications;  // a stored mode stays
  EXPECT_EQ(model().find("tab-applications")->background, 0xADC6FFu);
  // Leaving the Applications mode still works while it is unavailable, so a stored mode can't trap
  // the user there.
  EXPECT_TRUE(apply(mixer_intent::SetMode{MixerMode::Source}));
  EXPECT_EQ(f.config.mode, MixerMode::Source);
  EXPECT_TRUE(apply(mixer_intent::SetMode{MixerMode::Source}));  // also when already so
}

TEST_F(MixerWindowTest, LevelButtonsAndSendNow) {
  // False means that the new levels need not be sent at once, which holds for this button with and
  // without applications.
  EXPECT_FALSE(apply(mixer_intent::ResetLevels{}));  // no applications: the master only
  f.config.volume = 30;
  apply(mixer_intent::ResetLevels{});
  EXPECT_EQ(f.config.volume, 100);
  // The reference points into the configuration, so the later reads of a see what the intents
  // changed.
  auto& a = f.add("/a", "A", true);
  a.volume = 20;
  a.muted = true;
  f.config.volume = 40;
  // Resetting touches volumes alone: the master's 40 and the application's 20 both become 100, and
  // the mute stays.
  EXPECT_FALSE(apply(mixer_intent::ResetLevels{}));
  EXPECT_EQ(a.volume, 100);
  EXPECT_TRUE(a.muted);
  // "Silenciar Todos" twice: the master back, the application's own mute untouched.
  EXPECT_TRUE(apply(mixer_intent::ToggleMasterMute{}));
  EXPECT_EQ(model().find("mute-all")->text, "Reativar Áudio");
  EXPECT_TRUE(apply(mixer_intent::ToggleMasterMute{}));
  EXPECT_FALSE(f.config.muted);
  EXPECT_TRUE(a.muted);
  a.volume = 5;
  f.config.muted = true;
  f.config.surround = true;
  // Goes further than the level reset by clearing both mutes as well, but leaves the selection and
  // the surround switch as they were.
  EXPECT_TRUE(apply(mixer_intent::RestoreDefaults{}));
  EXPECT_FALSE(f.config.muted);
  EXPECT_FALSE(a.muted);
  EXPECT_EQ(a.volume, 100);
  EXPECT_TRUE(a.selected);
  EXPECT_TRUE(f.config.surround);
  EXPECT_TRUE(apply(mixer_intent::ToggleSurround{}));
  EXPECT_TRUE(apply(mixer_intent::ToggleSelected{"/a"}));
  EXPECT_TRUE(apply(mixer_intent::ToggleAppMute{"/a"}));
  // An unknown key changes nothing and asks for no send.
  EXPECT_FALSE(apply(mixer_intent::ToggleSelected{"/missing"}));
  EXPECT_FALSE(apply(mixer_intent::Close{}));
  EXPECT_FALSE(f.open);
}

TEST_F(MixerWindowTest, MasterMeterShowsTheDashWhileMuted) {
  f.status.mixer_status.level = session::AudioLevel{-20, -6};
  const MixerWindowModel on = model();
  EXPECT_TRUE(on.find("master-meter")->active);
  // The meter takes the second value of the level, -6, not the first, -20.
  EXPECT_EQ(on.find("master-meter")->level, -6);
  f.config.muted = true;
  const MixerWindowModel muted = model();
  EXPECT_FALSE(muted.find("master-meter")->active);
  // Muting turns the meter off although a level is still reported.
  EXPECT_FALSE(muted.find("master-meter")->live);
  f.status.mixer_status.level.reset();
  f.config.muted = false;
  EXPECT_FALSE(model().find("master-meter")->active);
}

// The cases fix the precedence: an active route wins even with the switch off and a notice
// present, then an error, then the notice, then the waiting text. With the switch off, the notice
// is appended to the invitation instead of replacing it.
TEST_F(MixerWindowTest, SurroundLineRules) {
  using State = session::SurroundRoute::State;
  struct Case {
    State state;
    bool on;
    std::optional<std::string> notice;
    std::string text;
    std::uint32_t code;
  };
  const std::string notice = "Instale o dispositivo de áudio virtual em Preferências → Transmitir";
  for (const Case& c : {Case{State::Active, false, notice, "Os aplicativos transmitidos passam pelo dispositivo virtual e voltam ao fone", 0xC2C6D6},
                        Case{State::Error, true, notice, "rota caiu", 0xFFB3AD},
                        Case{State::Idle, true, notice, notice, 0xFFB3AD},
                        Case{State::Idle, true, std::nullopt, "Entra em ação quando a transmissão começa", 0x8C909F},
                        Case{State::Idle, false, notice, "Novo: surround para quem assiste. " + notice, 0xADC6FF},
                        Case{State::Idle, false, std::nullopt, "Novo: mantém o surround (5.1/7.1) para quem assiste", 0xADC6FF}}) {
    // A route message is supplied in the error case alone, where it is shown word for word.
    f.status.mixer_status.surround_route = {c.state, c.state == State::Error ? "rota caiu" : ""};
    f.config.surround = c.on;
    f.surround_notice = c.notice;
    const MixerWindowModel m = model();
    EXPECT_EQ(m.find("surround-status")->text, c.text);
    EXPECT_EQ(m.find("surround-status")->foreground, c.code) << c.text;
  }
}

// Headless frames of the real window.
HeadlessRunner::Options mixer_runner_options() {
  HeadlessRunner::Options o;
  // Must agree with the panel rect and the inputs in frame(), or clicks would land beside what was
  // laid out.
  o.size = {1280, 800};
  return o;
}

struct MixerWindowFrames : MixerWindowTest {
  // Declared before the runner, which is built from it: members are constructed in declaration
  // order and destroyed in reverse.
  core::ManualClock clock;
  HeadlessRunner runner{clock, mixer_runner_options()};
  bool send_now = false;
  const FrameResult& frame() {
    return runner.frame([&](UiContext& ctx) {
      PanelScope panel(ctx, "mixer-test", Rect::from_size({0, 0}, {1280, 800}));
      // The state is rebuilt in each frame, yet typed text ends up in f.filter, so it writes
      // through to the fixture.
      auto s = f.state();
      send_now = draw_mixer_window(ctx, s, f.config, f.inputs(1280, 800));
    });
  }
  // Clicks the node (press and release over two frames); whether any of those frames set send_now.
  bool click(std::string_view label, std::optional<AccessRole> role = std::nullopt) {
    EXPECT_TRUE(runner.click(label, role)) << label;
    bool sent = false;
    for (int i = 0; i < 3; ++i) {
      frame();
      // frame() overwrites send_now, so the results are gathered here; otherwise a later quiet
      // frame would hide the one that asked to send.
      sent |= send_now;
    }
    return sent;
  }
};

TEST_F(MixerWindowFrames, ControlsAndSendNow) {
  f.config.mode = MixerMode::Applications;
  f.add("/usr/bin/player", "Player", false, {4242}, -18.0f);
  // The record is filled by drawing, so frames must run before a node can be looked up.
  frame();
  frame();
  const AccessNode* mute = runner.last().record.find("Silenciar aplicativo", AccessRole::Button);
  ASSERT_NE(mute, nullptr);
  EXPECT_FALSE(mute->enabled);
  EXPECT_FALSE(runner.last().record.find("Volume do aplicativo", AccessRole::Slider)->enabled);
  // The row's click enables its controls in the same frame.
  EXPECT_TRUE(click("Enviar Player", AccessRole::CheckBox));
  EXPECT_TRUE(f.config.applications.at("/usr/bin/player").selected);
  // The node is looked up again because the earlier pointer belongs to a frame drawn before the
  // click.
  EXPECT_TRUE(runner.last().record.find("Silenciar aplicativo", AccessRole::Button)->enabled);
  EXPECT_TRUE(click("Silenciar aplicativo"));
  EXPECT_TRUE(f.config.applications.at("/usr/bin/player").muted);
  EXPECT_TRUE(f.config.applications.at("/usr/bin/player").selected);  // the button, not the row
  EXPECT_TRUE(click("Silenciar Todos"));
  EXPECT_TRUE(f.config.muted);
  EXPECT_TRUE(click("Surround: desligado"));
  EXPECT_TRUE(f.config.surround);
  EXPECT_TRUE(click("Áudio da fonte", AccessRole::Button));
  EXPECT_EQ(f.config.mode, MixerMode::Source);
  f.config.volume = 10;
  EXPECT_FALSE(click("Resetar Níveis"));
  EXPECT_EQ(f.config.volume, 100);
  EXPECT_TRUE(click("Restaurar Padrões"));
  EXPECT_FALSE(f.config.muted);
  EXPECT_FALSE(click("Concluir"));
  EXPECT_FALSE(f.open);
}

TEST_F(MixerWindowFrames, SliderDragDoesNotSendAndFilterNarrowsTheList) {
  f.config.mode = MixerMode::Applications;
  f.add("/a", "Alpha", true);
  f.add("/b", "Beta", true);
  frame();
  frame();
  const AccessNode* slider = runner.last().record.find("Volume geral da transmissão", AccessRole::Slider);
  ASSERT_NE(slider, nullptr);
  // The track is inset by 7 px at both ends. On a slider 214 wide, 200 px are usable and a quarter
  // is 57 px from the left edge, which gives a volume of 25.
  runner.click_at({slider->rect.min.x + 7 + (slider->rect.width() - 14) * 0.25f, slider->rect.center().y});
  bool sent = false;
  for (int i = 0; i < 3; ++i) {
    frame();
    sent |= send_now;
  }
  EXPECT_FALSE(sent);
  // The tolerance of 2 allows for the position being turned into a whole percentage.
  EXPECT_NEAR(f.config.volume, 25, 2);
  const AccessNode* field = runner.last().record.find("Filtrar nome ou PID...", AccessRole::TextInput);
  ASSERT_NE(field, nullptr);
  runner.click_at(field->rect.center());
  // The click needs a press and a release frame to focus the field before text is typed.
  frame();
  frame();
  runner.type_text("bet");
  frame();
  frame();
  EXPECT_EQ(f.filter, "bet");
  // The match ignores case: "bet" finds "Beta", while "Alpha" does not contain it.
  EXPECT_EQ(runner.last().record.find("Enviar Alpha"), nullptr);
  EXPECT_NE(runner.last().record.find("Enviar Beta"), nullptr);
}

}  // namespace
