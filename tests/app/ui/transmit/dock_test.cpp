// The room dock's layouts and overlap property, the timer, the badge table, the floating dock's bar, pill
// text and grow rule, and the dock actions on the recording session.
#include "app/ui/transmit/dock.hpp"

#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room_view.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/dock_view.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::transmit;
namespace act = app::dock_action;
using namespace std::chrono_literals;

// Only the width matters to these tests: the dock takes the panel's width less 32, up to 896.
Rect dock_panel(float width) { return Rect::from_size({0, 0}, {width, 120}); }

// Returns a pointer into the model, so the model must outlive its use; null when the layout has no
// button for that action.
const DockButton* find_button(const RoomDockModel& m, std::uint8_t action) {
  for (const auto& b : m.buttons)
    if (b.action == action) return &b;
  return nullptr;
}

// Strict comparisons: parts that only share an edge don't count as overlapping.
bool rects_overlap(const Rect& a, const Rect& b) {
  return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}

// A transmission seen from session 1, with members 1 to 3 named "eu", "ana" and "bia". Players and
// requests refer to members by session id, so an id outside that range stands for someone not in
// the list.
session::SessionStatus dock_status_with_players(std::vector<protocol::Player> players, std::size_t requests = 0,
                                                std::optional<std::uint64_t> idle = std::nullopt) {
  session::SessionStatus s;
  s.phase = session::SessionPhase::Transmitting;
  s.own_session = protocol::SessionId{1};
  for (const auto& [id, name] : {std::pair<std::uint64_t, const char*>{1, "eu"}, {2, "ana"}, {3, "bia"}}) {
    session::MemberStatus m;
    m.name = name;
    m.session = protocol::SessionId{id};
    s.members.push_back(m);
  }
  // Without players no entry is added at all, rather than an entry with an empty list.
  if (!players.empty()) s.players.push_back({std::move(players), 1, 0});
  for (std::size_t i = 0; i < requests; ++i) s.control_requests.push_back({protocol::SessionId{10 + i}});
  // The transmission has to exist before its idle time can be set.
  s.transmission.emplace();
  s.transmission->control_idle_secs = idle;
  return s;
}

protocol::Player dock_player(std::uint64_t id, bool keyboard, bool mouse, bool gamepad) {
  return {protocol::SessionId{id}, protocol::ControlPermissions{keyboard, mouse, gamepad}};
}

// The same inputs are laid out in a narrow and a wide panel. 730 gives a dock of 698, which is
// compact; 1000 would give 968 and stops at 896; 10 would be negative and gives 0.
TEST(RoomDockGeometry, WidthAndCompactLayout) {
  EXPECT_FLOAT_EQ(dock_width(1000), 896);
  EXPECT_FLOAT_EQ(dock_width(10), 0);
  RoomDockInputs in;
  in.transmitting = false;
  auto m = room_dock_model(dock_panel(730), in);
  EXPECT_FLOAT_EQ(m.width, 698);
  EXPECT_TRUE(m.compact);
  EXPECT_FLOAT_EQ(find_button(m, act::Share)->rect.width(), 126);
  EXPECT_EQ(find_button(m, act::Share)->label, "Transmitir");
  in.transmitting = true;
  in.badge = DockBadge{"CONTROLADO", 0xD97706, ""};
  in.elapsed = 5s;
  m = room_dock_model(dock_panel(730), in);
  // The badge and the elapsed time were given, yet the compact layout drops them, and the stop
  // button keeps only its icon width of 40.
  EXPECT_TRUE(m.timer.empty());
  EXPECT_TRUE(m.audience.empty());
  EXPECT_FALSE(m.badge);
  EXPECT_TRUE(find_button(m, act::StopTransmission)->label.empty());
  EXPECT_FLOAT_EQ(find_button(m, act::StopTransmission)->rect.width(), 40);
  m = room_dock_model(dock_panel(1000), in);
  EXPECT_FLOAT_EQ(m.width, 896);
  EXPECT_FALSE(m.compact);
  EXPECT_EQ(m.timer, "00:00:05");
  EXPECT_EQ(find_button(m, act::StopTransmission)->label, "Encerrar");
  // The stop button ends 16 before the dock's right edge, and the change-source button starts at
  // the middle, 896 / 2 = 448.
  EXPECT_FLOAT_EQ(find_button(m, act::StopTransmission)->rect.max.x, m.dock.max.x - 16);
  EXPECT_FLOAT_EQ(find_button(m, act::ChangeSource)->rect.min.x, m.dock.min.x + 448);
}

// Covers the dock before a transmission starts, where the statistics button widens to show its
// label while hot.
TEST(RoomDockGeometry, IdleButtonsAndStatisticsExpansion) {
  RoomDockInputs in;
  in.mixer_available = true;
  in.in_room = true;
  in.stats_hot = true;
  auto m = room_dock_model(dock_panel(1000), in);
  EXPECT_TRUE(m.stats_expanded);
  EXPECT_FLOAT_EQ(find_button(m, act::Statistics)->rect.width(), 140);
  EXPECT_EQ(find_button(m, act::Statistics)->label, "Estatísticas");
  const auto* share = find_button(m, act::Share);
  // The transmit button is centred 40 to the left of the middle. In the wide layout it takes 194
  // instead of 126 to fit the shortcut in its label.
  EXPECT_FLOAT_EQ(share->rect.center().x, m.dock.min.x + 448 - 40);
  EXPECT_FLOAT_EQ(share->rect.width(), 194);
  EXPECT_EQ(share->label, "Transmitir  Alt+S");
  EXPECT_TRUE(share->enabled);
  EXPECT_FLOAT_EQ(find_button(m, act::RoomAudio)->rect.min.x, m.dock.max.x - 16 - 84);
  // Compact never expands; a supervisor cannot transmit.
  in.supervisor = true;
  // 720 gives a dock of 688, narrower than the 698 that is already compact, so the hot flag has no
  // effect.
  m = room_dock_model(dock_panel(720), in);
  EXPECT_FALSE(m.stats_expanded);
  EXPECT_FALSE(find_button(m, act::Share)->enabled);
  // Where the expansion would push the mixer under Transmit it stays narrow.
  m = room_dock_model(dock_panel(732 + 32), in);
  EXPECT_FALSE(m.stats_expanded);
}

// Tries each whole dock width from 608 to 896 with the 16 combinations of four flags, so a
// collision at a single width can't slip between hand-picked samples.
TEST(RoomDockGeometry, NothingOverlapsForEveryWidth) {
  for (int n = 608; n <= 896; ++n)
    for (bool live : {false, true})
      for (bool hot : {false, true})
        for (bool badge : {false, true})
          for (bool mixer : {false, true}) {
            RoomDockInputs in;
            in.transmitting = live;
            in.stats_hot = hot;
            in.mixer_available = mixer;
            in.media_connected = hot;  // both pill widths
            if (badge) in.badge = DockBadge{"PEDIDOS ·3", 0xB45309, ""};
            const auto m = room_dock_model(dock_panel(static_cast<float>(n + 32)), in);
            // Confirms that adding 32 to the panel really gives the dock width under test;
            // otherwise the loop would be checking other widths than it reports.
            ASSERT_FLOAT_EQ(m.width, static_cast<float>(n));
            std::vector<Rect> parts;
            for (const auto& b : m.buttons) parts.push_back(b.rect);
            // The pill and the badge are optional in the model and join the check only when the
            // layout keeps them.
            if (m.pill) parts.push_back(*m.pill);
            if (m.badge) parts.push_back(*m.badge);
            for (std::size_t i = 0; i < parts.size(); ++i) {
              EXPECT_GE(parts[i].min.x, m.dock.min.x) << n;
              EXPECT_LE(parts[i].max.x, m.dock.max.x) << n;
              // Starting at i + 1 compares each pair once and never a part with itself. The
              // assertion is fatal, so one bad layout ends the test instead of repeating its
              // message for many widths.
              for (std::size_t j = i + 1; j < parts.size(); ++j)
                ASSERT_FALSE(rects_overlap(parts[i], parts[j]))
                    << "N " << n << " live " << live << " hot " << hot << " badge " << badge << " parts " << i << "," << j;
            }
          }
}

// Hours are not wrapped into days, so 100 hours read "100:00:00", and a missing time reads as
// zero. In the state text the first flag wins: reconnecting is shown even when the second flag is
// set.
TEST(RoomDockText, TimerAndPill) {
  EXPECT_EQ(elapsed_text(3h + 2min + 5s), "03:02:05");
  EXPECT_EQ(elapsed_text(100h), "100:00:00");
  EXPECT_EQ(elapsed_text(std::nullopt), "00:00:00");
  EXPECT_EQ(live_state_text(false, true), "AO VIVO");
  EXPECT_EQ(live_state_text(false, false), "INICIANDO");
  EXPECT_EQ(live_state_text(true, true), "RECONECTANDO");
  RoomDockInputs in;
  in.transmitting = true;
  // The pill's width depends on whether media is connected: 112 before, 86 after.
  EXPECT_FLOAT_EQ(room_dock_model(dock_panel(1000), in).pill->width(), 112);
  in.media_connected = true;
  EXPECT_FLOAT_EQ(room_dock_model(dock_panel(1000), in).pill->width(), 86);
}

// The rows give the badge's order of precedence: idle control first, then active players, and
// pending requests when nobody is playing.
TEST(RoomDockBadge, TextColourAndHover) {
  struct Case {
    session::SessionStatus status;
    std::string text;
    std::uint32_t color;
  };
  // Idle time shows as whole minutes from 65 s ("1m") and as seconds at 45, while 29 s is still
  // too short to count. Two gamepad-only players read "JOGANDO", but one player with a mouse turns
  // the badge to "CONTROLADO" for both. The count appears with two players and is left out for
  // one.
  const Case cases[] = {
      {dock_status_with_players({dock_player(2, true, true, false)}, 0, 65), "OCIOSO 1m", 0xB45309},
      {dock_status_with_players({dock_player(2, true, true, false)}, 0, 45), "OCIOSO 45s", 0xB45309},
      {dock_status_with_players({dock_player(2, true, true, false)}, 0, 29), "CONTROLADO", 0xD97706},
      {dock_status_with_players({dock_player(2, false, true, false), dock_player(3, false, false, true)}),
       "CONTROLADO ·2", 0xD97706},
      {dock_status_with_players({dock_player(2, false, false, true), dock_player(3, false, false, true)}),
       "JOGANDO ·2", 0x2563EB},
      {dock_status_with_players({}, 3), "PEDIDOS ·3", 0xB45309},
  };
  for (const auto& c : cases) {
    const auto b = control_badge(c.status);
    ASSERT_TRUE(b) << c.text;
    EXPECT_EQ(b->text, c.text);
    EXPECT_EQ(b->color, c.color) << c.text;
  }
  EXPECT_EQ(control_badge(dock_status_with_players({}, 3))->hover,
            "3 pedido(s) esperando resposta\nClique para abrir o painel de controle da sua tela");
  // Player 9 is not a member, so the name falls back to "?", and having no permissions it reads
  // "nada". The request line follows the players even though the badge itself is about control.
  EXPECT_EQ(control_badge(dock_status_with_players({dock_player(2, true, true, false), dock_player(9, false, false, false)}, 1))
                ->hover,
            "Jogadores:\nana: teclado e mouse\n?: nada\n1 pedido(s) esperando resposta\n"
            "Clique para abrir o painel de controle da sua tela");
  EXPECT_FALSE(control_badge(dock_status_with_players({})));
}

// Checks the floating dock from its items to their places, then the bar's rectangle in the window
// and the pill's hover text.
TEST(FloatingDockLayout, ItemsBarAndPillText) {
  app::DockInputs idle;
  idle.mixer_available = true;
  // Neighbouring buttons start 46 apart, as in 10, 56, 102. A separator adds 10, so the next
  // button starts at 158, and the separator itself is listed with that same position.
  const auto l = app::layout_dock(app::floating_dock_items(idle));
  EXPECT_EQ(l.x, (std::vector<float>{10, 56, 102, 158, 158, 214, 214, 260}));  // separators take the next place
  EXPECT_FLOAT_EQ(l.width, 310);
  app::DockInputs live = idle;
  live.live = true;
  const auto items = app::floating_dock_items(live);
  const auto ll = app::layout_dock(items);
  EXPECT_FLOAT_EQ(ll.x[0], 10);
  EXPECT_FLOAT_EQ(ll.x[2], 98);
  EXPECT_FLOAT_EQ(ll.width, 398);

  const Rect window = Rect::from_size({0, 0}, {1000, 700});
  // The bar is centred, (1000 - 310) / 2 = 345, and rests 12 above the window's bottom edge.
  EXPECT_EQ(floating_bar_rect(window, 310, 1), (Rect{{345, 634}, {655, 688}}));
  // The last argument is how far the bar is shown. At 0.5 it sits 39 lower, and near 0 there is no
  // rectangle, so callers must test the result.
  EXPECT_FLOAT_EQ(floating_bar_rect(window, 310, 0.5f)->max.y, 688 + 39);
  EXPECT_FALSE(floating_bar_rect(window, 310, 0.001f));

  auto s = dock_status_with_players({dock_player(2, false, false, true)});
  s.media_connected = true;
  s.watchers.push_back({1, {protocol::SessionId{2}, protocol::SessionId{3}}});
  // Ana holds only a gamepad, which doesn't count as controlling here, so no name follows the
  // watchers. Once bia joins with a keyboard, she alone is named.
  EXPECT_EQ(floating_pill_hover(s, 65s), "AO VIVO · 00:01:05 · 2 assistindo");
  s.players[0].players.push_back(dock_player(3, true, false, false));
  EXPECT_EQ(floating_pill_hover(s, 65s), "AO VIVO · 00:01:05 · 2 assistindo · controlado por bia");
  s.players[0].players = {dock_player(8, true, true, true)};  // not in the member list
  EXPECT_EQ(floating_pill_hover(s, 65s), "AO VIVO · 00:01:05 · 2 assistindo");
}

// Growth moves by elapsed time: 0.06 s covers half the way, so a full change takes 0.12 s, and a
// long step stops at 1. It needs both the enabled and the hover flag; a disabled button shrinks
// even under the pointer.
TEST(FloatingDockLayout, GrowOnlyWhenEnabledAndLooks) {
  float g = 0;
  g = grow_step(g, true, false, 0.05f);
  EXPECT_FLOAT_EQ(g, 0);
  g = grow_step(g, true, true, 0.06f);
  EXPECT_FLOAT_EQ(g, 0.5f);
  g = grow_step(g, true, true, 1);
  EXPECT_FLOAT_EQ(g, 1);
  // At full growth a 40 square becomes 51.2 wide and its centre rises by 4, from 20 to 16.
  const Rect r = grown_rect(Rect::from_size({0, 0}, {40, 40}), 1);
  EXPECT_FLOAT_EQ(r.width(), 40 * 1.28f);
  EXPECT_FLOAT_EQ(r.center().y, 16);
  EXPECT_FLOAT_EQ(grow_step(1, false, true, 0.06f), 0.5f);

  RoomDockInputs in;
  in.room_audio_muted = true;
  in.dialog_open = true;
  // A selected audio toggle means sound is on, so muting clears the selection, as does a
  // transmission without audio further down.
  EXPECT_EQ(floating_button_look(act::RoomAudio, in).kind, DockButtonKind::Toggle);
  EXPECT_FALSE(floating_button_look(act::RoomAudio, in).selected);
  EXPECT_EQ(floating_button_look(act::Leave, in).kind, DockButtonKind::Accent);
  EXPECT_TRUE(floating_button_look(act::TransmissionMixer, in).selected);  // no mixer: the dialog's flag
  in.has_audio = false;
  EXPECT_FALSE(floating_button_look(act::TransmissionAudio, in).selected);
}

// gtest builds a new fixture for each test, so each one starts with its own app and an empty
// command record.
struct RoomDockActionFixture : ::testing::Test {
  test::TestApp t;
};

// The actions run inside a frame because they need the UI context. Their effects are read
// afterwards from the recorded commands and the app's own flags.
TEST_F(RoomDockActionFixture, SharedAudioStopLeaveAndOpeners) {
  auto s = dock_status_with_players({});
  s.audio_enabled = true;
  // Both the status and the saved preset start muted, so one press has to unmute: the preset flag
  // is cleared and exactly one command is sent, carrying false as the new state.
  s.audio_muted = true;
  t->user_settings.preset.mixer.muted = true;
  const Id opener{"some-button"};
  t.frame([&](app::App& app, UiContext& ui) {
    run_dock_action(app, ui, s, act::TransmissionAudio, opener);
    run_dock_action(app, ui, s, act::StopTransmission, opener);
    run_dock_action(app, ui, s, act::Leave, opener);
  });
  EXPECT_FALSE(t->user_settings.preset.mixer.muted);
  EXPECT_EQ(t.session().sent<session::command::SetTransmitMuted>(),
            std::vector<session::command::SetTransmitMuted>{{false}});
  EXPECT_EQ(t.session().sent<session::command::StopTransmission>().size(), 1u);
  EXPECT_EQ(t.session().sent<session::command::Leave>().size(), 1u);

  // The mixer unavailable: the live mixer button says so and opens the dialog, remembering its opener.
  t->mixer.available = false;
  RoomDockInputs in = room_dock_inputs(t.app(), s, true);
  // The model is a temporary here. The pointer into it holds only until the end of this statement,
  // which is long enough to read the tooltip.
  EXPECT_EQ(find_button(room_dock_model(dock_panel(1000), in), act::TransmissionMixer)->tooltip,
            "Consultar configuração da transmissão");
  t.frame([&](app::App& app, UiContext& ui) {
    run_dock_action(app, ui, s, act::TransmissionMixer, opener);
    EXPECT_EQ(ui.memory().get<Id>(kTransmitOpenerKey), opener);
  });
  EXPECT_TRUE(t->transmit_dialog_open);
  EXPECT_FALSE(t->mixer_host.open);
  t->mixer.available = true;
  // With the mixer available the same button opens the mixer itself. The second action opens the
  // statistics sheet on the user's own feed.
  t.frame([&](app::App& app, UiContext& ui) {
    run_dock_action(app, ui, s, act::TransmissionMixer, opener);
    run_dock_action(app, ui, s, act::TransmissionStatistics, opener);
  });
  EXPECT_TRUE(t->mixer_host.open);
  EXPECT_TRUE(t->stats_sheet_open);
  EXPECT_EQ(t->room_view.stats_target, app::FeedKey::own());
  EXPECT_TRUE(room_dock_inputs(t.app(), s, true).own_stats_open);
  // The sheet is already open on the own feed, so this press closes it.
  t.frame([&](app::App& app, UiContext& ui) { run_dock_action(app, ui, s, act::Statistics, opener); });
  EXPECT_FALSE(t->stats_sheet_open);
}

// The remembered focus request is used up only when the dialog is closed and the caller allows it.
// The first two draws each leave one of these unmet and must keep the stored id; the third meets
// both and clears it.
TEST_F(RoomDockActionFixture, ViewRestoresFocusOnceAndKeepsStatsNarrowWhenCompact) {
  session::SessionStatus s;
  s.phase = session::SessionPhase::InRoom;
  const Id some{"x"};
  // Draws the dock in a panel of the given width; the second argument is passed on as the
  // permission to restore focus.
  const auto draw = [&](float width, bool restore) {
    t.frame([&](app::App& app, UiContext& ui) {
      PanelScope p(ui, "bottom", Rect::from_size({0, 0}, {width, 120}));
      draw_transmit_dock(app, ui, s, false, restore);
    });
  };
  t->transmit_dialog_open = true;
  t.ui().memory().set(kTransmitRestoreFocusKey, some);
  draw(1000, true);  // the dialog still open: kept
  EXPECT_TRUE(t.ui().memory().get<Id>(kTransmitRestoreFocusKey));
  t->transmit_dialog_open = false;
  draw(1000, false);  // the room view's flag clear: kept
  EXPECT_TRUE(t.ui().memory().get<Id>(kTransmitRestoreFocusKey));
  draw(1000, true);
  EXPECT_FALSE(t.ui().memory().get<Id>(kTransmitRestoreFocusKey));
  // The expanded flag is set by hand, as a wide frame would have left it. A 700 panel gives a
  // compact dock of 668, and drawing it has to write the flag back as false.
  t.ui().memory().set(Id("stats-expanded"), true);
  draw(700, false);
  EXPECT_EQ(t.ui().memory().get<bool>(Id("stats-expanded")), false);
}

}  // namespace
