// The host panel's model, commands, visibility and the announcement of new control requests.
#include "app/ui/room/host_panel.hpp"

#include <gtest/gtest.h>

#include "app/session/session_command.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/texts.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
using protocol::ControlKind;
using protocol::SessionId;

const Rect kHostArea = Rect::from_size({0, 0}, {1280, 720});

// Transmitting with remote control: own id 1, "Bia" (2) and a guest (4) watch, "Caio" (3) plays.
test::StatusBuilder host_status() {
  test::StatusBuilder b;
  // Own id 1 comes first and returns below as the transmission's stream key; the later calls add
  // the other members whose names the panel looks up by id.
  b.in_room(1, "eu").member(2, "Bia").member(3, "Caio").member(4, "Visita", true);
  auto& s = b.edit();
  s.phase = session::SessionPhase::Transmitting;
  s.remote_control = true;
  s.transmission.emplace();
  // Mode 1 keeps the not_remote warning away; the driver card test sets 0 and expects it.
  s.transmission->mode = 1;
  // Caio (3) is deliberately both a watcher and a player, so the tests can tell whether he is
  // listed twice.
  s.watchers.push_back({1, {SessionId{2}, SessionId{3}, SessionId{4}}});
  // Counting this entry too would raise the audience from 3 to 4, so it checks that watchers are
  // filtered by stream id.
  s.watchers.push_back({9, {SessionId{5}}});  // another stream's
  session::StreamPlayersEntry players;
  players.stream = 1;
  // The three permission flags are keyboard, mouse and play, in that order; a player with only the
  // last one is a pure gamepad player.
  players.players.push_back({SessionId{3}, {true, true, true}});
  s.players.push_back(players);
  return b;
}

TEST(HostPanelModel, UnknownMemberIsNamedByItsId) {
  auto b = host_status();
  // Id 77 is not among the members of host_status(), so no name can be found and the text falls
  // back to the number.
  b.edit().control_requests.push_back({SessionId{77}, ControlKind::Play});
  const auto m = host_panel_model(b, kHostArea, 720, false);
  ASSERT_EQ(m.requests.size(), 1u);
  EXPECT_EQ(m.requests[0].name, "membro 77");
  EXPECT_EQ(m.requests[0].detail, "quer jogar: só o controle de jogo, ao lado dos outros jogadores");
  EXPECT_TRUE(m.requests[0].takes_keyboard);  // Caio holds keyboard and mouse
}

TEST(HostPanelModel, HoverCountsRequestsFirstThenPlayers) {
  auto b = host_status();
  EXPECT_EQ(host_panel_model(b, kHostArea, 720, false).hover, "Controle da sua tela · 1 jogando");
  b.edit().control_requests.push_back({SessionId{2}, ControlKind::Control});
  const auto both = host_panel_model(b, kHostArea, 720, false);
  // A waiting request displaces the player count from the hover text, yet players_count below must
  // still report Caio.
  EXPECT_EQ(both.hover, "Controle da sua tela · 1 pedido(s) esperando");
  EXPECT_EQ(both.players_count, 1u);
  // Both lists have to be empty to reach the general text, since either one alone selects a
  // counting text.
  b.edit().players.clear();
  b.edit().control_requests.clear();
  EXPECT_EQ(host_panel_model(b, kHostArea, 720, false).hover,
            "Controle da sua tela: quem assiste e quem pode controlar");
}

TEST(HostPanelModel, GeometryFollowsTheRoomAreaAndClampsTheHeight) {
  const Rect area = Rect::from_size({100, 50}, {800, 600});
  const auto m = host_panel_model(host_status(), area, 900, false);
  // The area's right edge is 100 + 800 = 900; the button is 44 wide and stops 16 short of it, and
  // its top is 50 + 12 = 62.
  EXPECT_EQ(m.button, Rect::from_size({900 - 16 - 44, 62}, {44, 34}));
  // The top is the button's bottom plus a gap, 62 + 34 + 8 = 104. The height follows the third
  // argument, not the area: 900 - 104 - 16 = 780.
  EXPECT_EQ(m.panel, Rect::from_size({900 - 388, 104}, {344, 780}));
  // The same sum gives 250 - 104 - 16 = 130, which is below the minimum, so the panel keeps a
  // height of 200.
  EXPECT_FLOAT_EQ(host_panel_model(host_status(), area, 250, false).panel.height(), 200);
}

TEST(HostPanelModel, IdlePillFromThirtySeconds) {
  // The pairs sit on both sides of each switch: no pill below 30 s, seconds up to 59, then whole
  // minutes rounded down, so 119 s still reads 1 min.
  const std::pair<std::uint64_t, std::optional<std::string>> cases[] = {
      {29, std::nullopt}, {30, "OCIOSO 30 s"}, {59, "OCIOSO 59 s"}, {60, "OCIOSO 1 min"}, {119, "OCIOSO 1 min"}};
  for (const auto& [secs, pill] : cases) {
    auto b = host_status();
    // Idle time is stored on the transmission, not on the player, so the model has to carry it
    // over to the player's row.
    b.edit().transmission->control_idle_secs = secs;
    const auto m = host_panel_model(b, kHostArea, 720, false);
    ASSERT_EQ(m.players.size(), 1u);
    EXPECT_EQ(m.players[0].idle, pill) << secs;
  }
  auto b = host_status();
  b.edit().transmission->control_idle_secs = 90;
  // With keyboard or mouse, 90 s would give "OCIOSO 1 min"; dropping both flags is the only reason
  // the pill is absent here.
  b.edit().players[0].players[0].permissions = {false, false, true};  // plays only: no pill
  EXPECT_EQ(host_panel_model(b, kHostArea, 720, false).players[0].idle, std::nullopt);
}

TEST(HostPanelModel, IdleLimitLine) {
  // Minutes are rounded down here as well, so 90 s reads as 1 min; below a minute the seconds are
  // shown, and a limit of 0 means no limit, hence no line.
  const std::pair<int, std::optional<std::string>> cases[] = {
      {90, "Quem controla perde o controle depois de 1 min sem entrada (Preferências)."},
      {45, "Quem controla perde o controle depois de 45 s sem entrada (Preferências)."},
      {0, std::nullopt}};
  for (const auto& [secs, line] : cases) {
    auto b = host_status();
    b.edit().control_idle_limit = std::chrono::seconds(secs);
    EXPECT_EQ(host_panel_model(b, kHostArea, 720, false).idle_limit, line) << secs;
  }
}

TEST(HostPanelModel, WatchingPlayerListedOnceAndGuestsMarked) {
  const auto m = host_panel_model(host_status(), kHostArea, 720, false);
  // The count takes in all three watchers of stream 1, Caio included, while the list below leaves
  // him out because he already has a player row.
  EXPECT_EQ(m.audience, "3 assistindo · 1 jogando");
  ASSERT_EQ(m.watchers.size(), 2u);
  EXPECT_EQ(m.watchers[0].name, "Bia");
  EXPECT_FALSE(m.watchers[0].guest);
  EXPECT_EQ(m.watchers[1].name, "Visita");
  EXPECT_TRUE(m.watchers[1].guest);
  ASSERT_EQ(m.players.size(), 1u);
  EXPECT_EQ(m.players[0].name, "Caio");
}

TEST(HostPanelModel, DriverCardAndRemoteModeWarning) {
  auto b = host_status();
  // State 0 is the one that shows no driver line; the loop below expects the line for both 1 and
  // 255.
  b.edit().transmission->virtual_gamepad = 0;
  b.edit().transmission->gamepads = 2;
  auto m = host_panel_model(b, kHostArea, 720, false);
  EXPECT_FALSE(m.driver_line);
  EXPECT_FALSE(m.not_remote);
  // Only the start of the count is matched, so the wording after "até 4" can change without
  // breaking this test.
  EXPECT_NE(m.virtual_pads.find("agora: 2 (até 4"), std::string::npos);
  for (std::uint8_t state : {std::uint8_t{1}, std::uint8_t{255}}) {
    b.edit().transmission->virtual_gamepad = state;
    // The last argument tells the model that an installation is running; it changes the text of
    // the line but not whether the line appears.
    EXPECT_EQ(host_panel_model(b, kHostArea, 720, false).driver_line, texts::kHostDriverMissing);
    EXPECT_EQ(host_panel_model(b, kHostArea, 720, true).driver_line, texts::kHostDriverInstalling);
  }
  b.edit().transmission->mode = 0;
  EXPECT_TRUE(host_panel_model(b, kHostArea, 720, false).not_remote);
}

TEST(HostPanelCommands, IntentsSendTheirCommands) {
  test::TestApp t;
  const session::SessionStatus s = host_status();
  namespace c = session::command;
  t.session().all_commands.clear();  // start-up's own
  // The commands are compared by position below, so these four calls must stay in this order.
  apply_host_intent(t.app(), s, host_intent::Grant{SessionId{2}, kGrantPlay});
  apply_host_intent(t.app(), s, host_intent::Refuse{SessionId{2}});
  apply_host_intent(t.app(), s, host_intent::Revoke{SessionId{3}});
  apply_host_intent(t.app(), s, host_intent::RevokeAll{});
  const auto& sent = t.session().all_commands;
  ASSERT_EQ(sent.size(), 4u);
  // kGrantPlay becomes the play flag alone, so granting play does not hand over keyboard or mouse.
  EXPECT_EQ(sent[0], session::SessionCommand(c::GrantControl{SessionId{2}, {false, false, true}}));
  EXPECT_EQ(sent[1], session::SessionCommand(c::RefuseControl{SessionId{2}}));
  // The 1 is the host's own stream, which the intent does not carry; it has to come from the
  // status passed in.
  EXPECT_EQ(sent[2], session::SessionCommand(c::RevokeControl{SessionId{3}, 1}));
  // An empty controller stands for everyone on that stream, which is how RevokeAll differs from a
  // single Revoke.
  EXPECT_EQ(sent[3], session::SessionCommand(c::RevokeControl{std::nullopt, 1}));
}

TEST(HostPanelFrames, MouseSwitchOffSendsTheOtherFlagsUnchanged) {
  test::TestApp t;
  const session::SessionStatus s = host_status();
  // The panel must be open before the first frame, otherwise that frame records no switches to
  // collect.
  t->host_panel_open = true;
  auto draw = [&](app::App& a, UiContext& ctx) { draw_host_panel(a, ctx, s); };
  t.frame(draw);
  std::vector<Id> switches;
  for (const AccessNode& n : t.runner().last().record.nodes)
    if (n.role == AccessRole::CheckBox) switches.push_back(n.id);
  // Caio is the only player, so there are three switches, one per permission. This also guards the
  // index below: switch 1 is the mouse.
  ASSERT_EQ(switches.size(), 3u);
  ASSERT_TRUE(t.runner().click(switches[1]));
  // The status never changes, so these frames keep drawing the mouse as granted; the click must
  // still send one command in total, not one per frame.
  for (int i = 0; i < 3; ++i) t.frame(draw);
  const auto sent = t.session().sent<session::command::SetControlPermissions>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].controller, SessionId{3});
  // The command carries the full set of flags, so keyboard and play have to be copied from the
  // current permissions or they would be lost.
  EXPECT_EQ(sent[0].permissions, (protocol::ControlPermissions{true, false, true}));
}

TEST(HostPanelFrames, ButtonTogglesAndCloseCloses) {
  test::TestApp t;
  const session::SessionStatus s = host_status();
  auto draw = [&](app::App& a, UiContext& ctx) { draw_host_panel(a, ctx, s); };
  t->stats_sheet_open = true;
  // With both flags set, the sheet starts as one that was already open rather than one that has
  // just opened, which would close the panel.
  t->stats_sheet_was_open = true;
  t.frame(draw);
  ASSERT_TRUE(t.runner().click("Controle da sua tela", AccessRole::Button));
  for (int i = 0; i < 3; ++i) t.frame(draw);
  EXPECT_TRUE(t->host_panel_open);
  EXPECT_FALSE(t->stats_sheet_open);  // opening the panel closes the sheet
  // This heading is drawn inside the panel, so finding it in the record shows that the panel is
  // really on screen and not merely flagged open.
  EXPECT_NE(t.runner().last().record.find("JOGANDO NA SUA TELA"), nullptr);
  ASSERT_TRUE(t.runner().click("Fechar", AccessRole::Button));
  for (int i = 0; i < 3; ++i) t.frame(draw);
  EXPECT_FALSE(t->host_panel_open);
}

TEST(HostPanelVisibility, SheetRiseClosesThePanelAndOtherPhasesHideIt) {
  test::TestApp t;
  session::SessionStatus s = host_status();
  t->host_panel_open = true;
  // The result says whether the panel applies at all in this state; whether it is open is kept
  // separately in host_panel_open.
  EXPECT_TRUE(host_panel_visibility(t.app(), s));
  EXPECT_TRUE(t->host_panel_open);
  // The call above saw the sheet closed, so the next one sees it change to open, and it is that
  // change which closes the panel.
  t->stats_sheet_open = true;  // the sheet opens
  EXPECT_TRUE(host_panel_visibility(t.app(), s));
  EXPECT_FALSE(t->host_panel_open);
  t->host_panel_open = true;  // a sheet that stays open does not close it again
  EXPECT_TRUE(host_panel_visibility(t.app(), s));
  EXPECT_TRUE(t->host_panel_open);
  // The phase is still Transmitting, so turning remote control off is enough on its own to hide
  // and close the panel.
  s.remote_control = false;
  EXPECT_FALSE(host_panel_visibility(t.app(), s));
  EXPECT_FALSE(t->host_panel_open);
  // Remote control goes back on and the panel is reopened, so that the phase is the only thing
  // left that can hide it.
  s.remote_control = true;
  s.phase = session::SessionPhase::InRoom;
  t->host_panel_open = true;
  EXPECT_FALSE(host_panel_visibility(t.app(), s));
  EXPECT_FALSE(t->host_panel_open);
}

// Records each notification as member name and play flag. The callback holds a pointer to this
// object, which must therefore outlive every use of the notifier.
struct HostNotified {
  std::vector<std::pair<std::string, bool>> calls;
  ControlRequestNotifier notifier() {
    // Building the pair copies the name into a string, so the record does not depend on the view
    // staying valid after the call.
    return [this](std::string_view member, bool play) { calls.emplace_back(member, play); };
  }
};

TEST(HostPanelAnnounce, TwoNewRequestsTwoNotificationsAndLogLines) {
  test::TestApp t;
  HostNotified n;
  auto b = host_status();
  // Both requests arrive in one status, so each must be announced by itself; the second also uses
  // an id without a member name.
  b.edit().control_requests = {{SessionId{2}, ControlKind::Control}, {SessionId{77}, ControlKind::Play}};
  t->stats_sheet_open = true;
  announce_control_requests(t.app(), b, false, n.notifier());
  EXPECT_TRUE(t->host_panel_open);
  EXPECT_FALSE(t->stats_sheet_open);
  ASSERT_EQ(n.calls.size(), 2u);
  EXPECT_EQ(n.calls[0], (std::pair<std::string, bool>{"Bia", false}));
  EXPECT_EQ(n.calls[1], (std::pair<std::string, bool>{"membro 77", true}));
  const auto lines = t.log().find("pedido de controle: painel aberto");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[1].field("session"), "77");
  EXPECT_EQ(*lines[1].field("kind"), "Play");
  EXPECT_EQ(*lines[1].field("focused"), "false");

  // Seen requests are not announced again; a focused window logs without a notification.
  t->host_panel_open = false;
  // The panel was closed by hand first, so a repeated announcement would show itself by opening it
  // again.
  announce_control_requests(t.app(), b, false, n.notifier());
  EXPECT_FALSE(t->host_panel_open);
  // The fresh request reaches the log (3 lines) but, with the window focused, not the notifier
  // (still 2 calls).
  b.edit().control_requests.push_back({SessionId{3}, ControlKind::Play});
  announce_control_requests(t.app(), b, true, n.notifier());
  EXPECT_EQ(n.calls.size(), 2u);
  EXPECT_EQ(t.log().find("pedido de controle: painel aberto").size(), 3u);
  // A window in the tray counts as unfocused.
  t->in_tray = true;
  b.edit().control_requests.push_back({SessionId{4}, ControlKind::Control});
  // The focused argument is true here, so only the tray flag can account for the third
  // notification.
  announce_control_requests(t.app(), b, true, n.notifier());
  EXPECT_EQ(n.calls.size(), 3u);
}

TEST(HostPanelAnnounce, LeavingTransmissionEmptiesTheSeenSet) {
  test::TestApp t;
  HostNotified n;
  auto b = host_status();
  b.edit().control_requests = {{SessionId{2}, ControlKind::Control}};
  announce_control_requests(t.app(), b, false, n.notifier());
  EXPECT_EQ(t->seen_control_requests.size(), 1u);
  // The copy keeps the pending request, so it is the change of phase, not a missing request, that
  // empties the seen set.
  session::SessionStatus away = b;
  away.phase = session::SessionPhase::InRoom;
  announce_control_requests(t.app(), away, false, n.notifier());
  EXPECT_TRUE(t->seen_control_requests.empty());
  announce_control_requests(t.app(), b, false, n.notifier());
  EXPECT_EQ(n.calls.size(), 2u);  // announced again
  // A request that goes away and comes back is announced again.
  session::SessionStatus none = b;
  // This status is still transmitting; the request alone disappears, which must be enough to
  // forget it.
  none.control_requests.clear();
  announce_control_requests(t.app(), none, false, n.notifier());
  announce_control_requests(t.app(), b, false, n.notifier());
  EXPECT_EQ(n.calls.size(), 3u);
}

}  // namespace
