/*
 * Checks the plain functions behind the control pill and its menu by handing them values and
 * comparing results, without drawing a frame. The first tests cover where the pill and menu sit,
 * how long the menu stays open and which refusal of input is still worth showing. The later ones
 * mostly fill a ControlMenuInput in MenuFixture and read the ControlMenuModel built from it: rows
 * in order, their actions, notes and colours. The model is built anew on each call, so a test
 * changes the input or the stream and asks again.
 */
#include "app/ui/room/control_menu.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "protocol/control.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
using namespace std::chrono_literals;
namespace kind = app::viewer_kind;

// The offset stays between 4 and the area's width less 44, that is the 40 wide pill and a gap of
// 4. A width of 800 gives 756; a width of 30 would give -14, so the lower bound wins and the pill
// sits at 4.
TEST(ControlPill, GeometryClampsWithoutRewriting) {
  const Rect narrow{{0, 0}, {30, 400}};
  auto g = control_bar_geometry(narrow, 120);
  EXPECT_EQ(g.free_width, 4.0f);
  EXPECT_EQ(g.offset, 4.0f);
  const Rect area{{100, 50}, {900, 650}};
  g = control_bar_geometry(area, 5000);
  EXPECT_EQ(g.offset, 756.0f);
  EXPECT_EQ(g.pill, (Rect{{856, 54}, {896, 78}}));
  // NaN compares false with both bounds, so an ordinary clamp would let it through.
  EXPECT_EQ(control_bar_geometry(area, NAN).offset, 4.0f);
  EXPECT_EQ(control_bar_geometry(area, 120).pill.min.x, 220.0f);
  EXPECT_EQ(dragged_pill_offset(area, 120, 30), 150.0f);
  EXPECT_EQ(dragged_pill_offset(area, 120, -500), 4.0f);
  EXPECT_EQ(dragged_pill_offset(area, 700, 500), 756.0f);
}

TEST(ControlPill, MenuPlacementNearBothEdges) {
  const Rect area{{0, 0}, {1000, 600}};
  // At offset 956 the pill reaches x 996; the 312 wide menu is pushed left to 680 and ends at 992.
  // Its top, 32, is the pill's bottom of 28 plus 4.
  EXPECT_EQ(control_menu_position(area, control_bar_geometry(area, 956).pill), (Vec2{680, 32}));  // ends 8 before
  EXPECT_EQ(control_menu_position(area, control_bar_geometry(area, 4).pill), (Vec2{8, 32}));
}

TEST(ControlPill, OpenRule) {
  const Rect pill{{100, 4}, {140, 28}};
  const Rect menu{{92, 32}, {404, 300}};
  EXPECT_TRUE(control_bar_interaction(pill, std::nullopt, true, false, menu));  // paused: no input needed
  EXPECT_FALSE(control_bar_interaction(pill, std::nullopt, false, true, menu));
  EXPECT_TRUE(control_bar_interaction(pill, Vec2{92, 0}, false, false, menu));
  // The pill reacts within 8 on each side, edge included: 140 + 8 is 148 and 28 + 8 is 36, so this
  // corner counts and x 149 does not.
  EXPECT_TRUE(control_bar_interaction(pill, Vec2{148, 36}, false, false, menu));
  EXPECT_FALSE(control_bar_interaction(pill, Vec2{149, 20}, false, false, menu));
  EXPECT_TRUE(control_bar_interaction(pill, Vec2{411, 200}, false, true, menu));  // within 8 of the menu
  EXPECT_FALSE(control_bar_interaction(pill, Vec2{413, 200}, false, true, menu));
  EXPECT_FALSE(control_bar_interaction(pill, Vec2{300, 200}, false, false, menu));  // the menu was not drawn
  // Times are in seconds: the last interaction, then now. At exactly 2 seconds the menu is closed.
  EXPECT_TRUE(control_menu_is_open(10.0, 11.99));
  EXPECT_FALSE(control_menu_is_open(10.0, 12.0));
}

TEST(ControlPill, RefusalOfTheLastFourSeconds) {
  session::WatchControlStatus c;
  const core::Instant now = core::Instant{} + 100s;
  EXPECT_FALSE(recent_refusal(c, now));
  c.last_refusal = std::string(protocol::debug_text(protocol::InputRefusal::HostShortcut));
  c.last_refusal_at = now - 3900ms;
  EXPECT_EQ(recent_refusal(c, now), true);
  c.last_refusal_at = now - 4s;
  EXPECT_FALSE(recent_refusal(c, now));
  c.last_refusal = std::string(protocol::debug_text(protocol::InputRefusal::OwnWindow));
  c.last_refusal_at = now;
  // The result is an optional bool, empty when nothing recent was refused. Comparing with false
  // therefore needs a filled one: it means a refusal for the host's own window, where true above
  // meant a host shortcut.
  EXPECT_EQ(recent_refusal(c, now), false);
  EXPECT_EQ(refusal_text(true), "essa combinação é um atalho do tavimo no host e não foi enviada");
  EXPECT_EQ(refusal_text(false), "a janela do tavimo no host não aceita controle remoto");
}

struct MenuFixture {
  session::WatchedStream stream;
  ControlMenuInput in;
  const theme::Palette& palette = theme::Palette::dark();

  MenuFixture() {
    stream.stream = 7;
    stream.audio_started = true;
    stream.volume = 0.75f;
    stream.control = session::ControlMode::Control;
    // Points at the fixture's own member, so a copied fixture would still read the original's
    // stream.
    in.stream = &stream;
    in.full_control = true;
    in.captured_here = true;
    in.fullscreen = true;
    in.forwarding = true;
  }
  ControlMenuModel model() const { return control_menu_model(palette, in); }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& r : model().rows) out.push_back(r.title);
    return out;
  }
};

TEST(ControlMenu, FullControlCapturedInFullscreen) {
  MenuFixture fx;
  auto m = fx.model();
  EXPECT_TRUE(m.sound && m.mouse && m.cursor);
  EXPECT_EQ(m.volume_text, "75%");
  EXPECT_EQ(m.sound_tooltip, "Mutar a transmissão");
  EXPECT_EQ(m.in_effect, "em vigor: absoluto");
  EXPECT_EQ(m.latency_line, "vídeo — · entrada — · ida e volta —");
  EXPECT_EQ(fx.titles(), (std::vector<std::string>{"Pausar a captura", "Soltar a captura",
                                                   "Mostrar o outro monitor do host", "Parar de controlar",
                                                   "Sair da tela cheia"}));
  const std::uint8_t kinds[] = {kind::PauseCapture, kind::ReleaseCapture, kind::SwitchMonitor, kind::ReleaseControl,
                                kind::Fullscreen};
  for (std::size_t i = 0; i < m.rows.size(); ++i) EXPECT_EQ(m.rows[i].action.kind, kinds[i]) << i;
  EXPECT_EQ(m.rows[2].action.stream, 7u);
  EXPECT_TRUE(m.rows[3].danger);
  EXPECT_EQ(m.rows[0].shortcut, "Ctrl+Alt+F9");
  EXPECT_EQ(m.rows[4].shortcut, "Esc");
  EXPECT_FALSE(m.closing_hint);  // absolute and not paused

  fx.in.paused = true;
  m = fx.model();
  EXPECT_EQ(m.rows[0].title, "Retomar a captura");
  EXPECT_EQ(m.rows[0].action.kind, kind::ResumeCapture);
  ASSERT_TRUE(m.closing_hint);
  EXPECT_EQ(m.closing_hint->text, "Captura pausada · clique no vídeo ou Ctrl+Alt+F9 retoma · Ctrl+Alt+F11 solta");
  EXPECT_EQ(m.closing_hint->colour, fx.palette.blue_light);
  fx.in.paused = false;
  fx.in.relative_now = true;
  m = fx.model();
  EXPECT_EQ(m.in_effect, "em vigor: relativo");
  EXPECT_EQ(m.closing_hint->colour, fx.palette.amber);
  fx.in.mouse_mode = 1;
  EXPECT_FALSE(fx.model().in_effect);  // only in Auto
}

TEST(ControlMenu, PlayingOnlyAndFullscreenWithoutControl) {
  MenuFixture fx;
  fx.stream.audio_started = false;
  // The model takes full_control from the input; the stream's mode is still Control here, yet the
  // menu treats it as playing only.
  fx.in.full_control = false;
  fx.in.captured_here = false;
  auto m = fx.model();
  EXPECT_FALSE(m.sound || m.mouse || m.cursor);
  EXPECT_EQ(fx.titles(), (std::vector<std::string>{"Parar de jogar", "Sair da tela cheia"}));
  EXPECT_EQ(m.rows[0].tooltip, "Desliga o seu controle de jogo desta transmissão");

  fx.stream.control.reset();
  m = fx.model();
  EXPECT_FALSE(m.latency_line);
  EXPECT_TRUE(m.notes.empty());
  EXPECT_EQ(fx.titles(), std::vector<std::string>{"Sair da tela cheia"});
}

TEST(ControlMenu, FullControlIsKeyboardOrMouseGranted) {
  struct Case {
    std::optional<session::ControlMode> mode;
    std::optional<protocol::ControlPermissions> granted;
    bool full;
  };
  // Both a mode and a grant are required, and at least one of the first two flags must be set. The
  // mode itself makes no difference: Play with {false, true, false} is full control, Control with
  // only the controller flag is not.
  const Case cases[] = {
      {session::ControlMode::Control, protocol::ControlPermissions{true, true, true}, true},
      {session::ControlMode::Control, protocol::ControlPermissions{false, false, true}, false},
      {session::ControlMode::Play, protocol::ControlPermissions{true, false, false}, true},
      {session::ControlMode::Play, protocol::ControlPermissions{false, true, false}, true},
      {session::ControlMode::Control, std::nullopt, false},
      {std::nullopt, protocol::ControlPermissions{true, true, true}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    session::WatchedStream s;
    s.control = cases[i].mode;
    s.control_permissions = cases[i].granted;
    EXPECT_EQ(holds_full_control(s), cases[i].full) << i;
  }
}

TEST(ControlMenu, NotesOfTheHost) {
  MenuFixture fx;
  fx.in.controllers = 1;
  auto m = fx.model();
  ASSERT_EQ(m.notes.size(), 1u);
  EXPECT_EQ(m.notes[0].text, "controle de jogo: 1 conectado");
  EXPECT_EQ(m.notes[0].colour, fx.palette.green_text);
  EXPECT_EQ(controllers_note(2, true), "controle de jogo: 2 conectados");
  EXPECT_EQ(controllers_note(0, false), "controle de jogo: 0 conectados (envio pausado)");
  fx.in.forwarding = false;
  EXPECT_EQ(fx.model().notes[0].colour, fx.palette.text_weak);
  fx.stream.control_status.controller_fault = "NoDriver";
  fx.stream.control_status.input_blocked = true;
  fx.in.refusal = true;
  m = fx.model();
  // The count note is gone although controllers is still 1; the refusal, the blocked input and the
  // missing driver take its place in this order.
  ASSERT_EQ(m.notes.size(), 3u);
  EXPECT_EQ(m.notes[0].text, "essa combinação é um atalho do tavimo no host e não foi enviada");
  EXPECT_EQ(m.notes[1].text, "janela de administrador em foco no host: o Windows não deixa o controle chegar a ela");
  EXPECT_EQ(m.notes[2].text, "o host não tem o driver de controle de jogo (ViGEmBus)");
  fx.stream.control_status.controller_fault = "NoSlot";  // the session posts its own line for the others
  EXPECT_EQ(fx.model().notes.size(), 2u);
}

TEST(ControlMenu, ChoiceActionsAndTheVolumeSlider) {
  auto a = menu_mute_action(7, true);
  EXPECT_EQ(a.kind, kind::Mute);
  EXPECT_EQ(a.flag, 1);
  a = menu_volume_action(7, 1.5f);
  EXPECT_EQ(a.kind, kind::Volume);
  EXPECT_EQ(a.value, 1.0f);
  EXPECT_EQ(menu_mouse_action(7, 2).flag, 2);
  EXPECT_EQ(menu_host_cursor_action(settings::HostCursor::Hidden).flag, 2);
  EXPECT_EQ(menu_overlay_action(settings::Overlay::Detailed).kind, kind::SetStatsOverlay);
  // Arguments are the pointer's x, the slider's left edge and its width: (160 - 100) / 120 is 0.5.
  // Left of the slider gives 0, and 400 would give 2.5, so it stops at 1.
  EXPECT_EQ(volume_at(160, 100, 120), 0.5f);
  EXPECT_EQ(volume_at(90, 100, 120), 0.0f);
  EXPECT_EQ(volume_at(400, 100, 120), 1.0f);
  // One step is 0.05, and going down from 0.02 stops at 0 instead of -0.03.
  EXPECT_FLOAT_EQ(volume_step(0.5f, 1), 0.55f);
  EXPECT_EQ(volume_step(0.02f, -1), 0.0f);
}

}  // namespace
