/*
 * Checks the participant list's model without painting it: the order of members, the row built for
 * a member, its buttons and menu entries, the command behind each action, and the footer and
 * avatar texts. Tests edit a StatusBuilder and build a new status from it, so each call of row()
 * reflects the edits made so far. Most share the room of RowFixture, where session 1 is the user,
 * 2 is Ana and 3 is Bia, a guest. Only the command test needs a test app, whose fake session
 * collects what was sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/theme/palette.hpp"
#include "app/ui/participants.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using session::MemberStatus;
using session::SessionPhase;
using session::SessionStatus;

// Returns a reference into s, so s must outlive it. An unknown id throws, which fails the test at
// once instead of comparing the wrong member.
const MemberStatus& member_of(const SessionStatus& s, std::uint64_t id) {
  for (const auto& m : s.members)
    if (m.session.value == id) return m;
  throw std::logic_error("no member");
}

std::vector<std::uint64_t> order_ids(const SessionStatus& s) {
  std::vector<std::uint64_t> ids;
  for (const auto& m : ordered_members(s)) ids.push_back(m.session.value);
  return ids;
}

TEST(ParticipantOrder, TransmittingFirstThenTheUserThenById) {
  // Members 7 (transmitting), 3, 5 (the user) and 9.
  auto room = [](SessionPhase phase, bool own_listed) {
    // The names are chosen against the ids: "nove" (9) sorts before "tres" (3), so an order by
    // name would show up in the results.
    test::StatusBuilder b;
    b.in_room(5, "eu").member(7, "sete").member(3, "tres").member(9, "nove").stream(7);
    if (own_listed) b.stream(5);
    b.phase(phase);
    return b.build();
  };
  // The phase alone makes the user count as transmitting, without a listed stream. Within that
  // group the user precedes 7; then come 3 and 9 by id.
  EXPECT_EQ(order_ids(room(SessionPhase::Transmitting, false)), (std::vector<std::uint64_t>{5, 7, 3, 9}));
  // Not transmitting, the user falls behind 7 but still precedes the lower id 3.
  EXPECT_EQ(order_ids(room(SessionPhase::InRoom, false)), (std::vector<std::uint64_t>{7, 5, 3, 9}));
  // Without an own id nobody counts as the user.
  auto anonymous = room(SessionPhase::InRoom, false);
  // Member 5 now takes its plain place by id, between 3 and 9.
  anonymous.own_session.reset();
  EXPECT_EQ(order_ids(anonymous), (std::vector<std::uint64_t>{7, 3, 5, 9}));
  // Equal names are ordered by session id; equal keys keep their order (a stable sort).
  test::StatusBuilder same;
  same.in_room(1).member(12, "Ana").member(4, "Ana").member(4, "Ana (segunda entrada)");
  auto ordered = ordered_members(same.build());
  // The user has index 0, the two entries with id 4 follow in the order they were added, and 12
  // comes last.
  ASSERT_EQ(ordered.size(), 4u);
  EXPECT_EQ(ordered[1].name, "Ana");
  EXPECT_EQ(ordered[1].session.value, 4u);
  EXPECT_EQ(ordered[2].name, "Ana (segunda entrada)");
  EXPECT_EQ(ordered[3].session.value, 12u);
}

struct RowFixture : ::testing::Test {
  test::StatusBuilder b;
  void SetUp() override { b.in_room(1, "eu").member(2, "Ana").member(3, "Bia", true); }
  // live is the caller's word: a row can be asked for as live even where the status lists no
  // stream for it.
  ParticipantRow row(std::uint64_t id, bool live, bool starting = false) {
    auto s = b.build();
    return participant_row(s, member_of(s, id), live, starting);
  }
  // The reference points into the watching vector, so it must not be used after another stream is
  // added.
  session::WatchedStream& watch(std::uint64_t id) {
    b.watching(id);
    return b.edit().watching.back();
  }
  // stream is the owner's session id and who is the one allowed to control it: grant(2, 1, ...)
  // lets the user control Ana, grant(1, 3, ...) lets Bia control the user. Each call appends an
  // entry, so players must be cleared first to replace one.
  void grant(std::uint64_t stream, std::uint64_t who, protocol::ControlPermissions perms) {
    session::StreamPlayersEntry e;
    e.stream = stream;
    e.players.push_back({protocol::SessionId{who}, perms});
    b.edit().players.push_back(e);
  }
  void watchers_of_me(std::vector<std::uint64_t> ids) {
    session::StreamWatchersEntry e;
    e.stream = 1;
    for (auto id : ids) e.watchers.push_back(protocol::SessionId{id});
    b.edit().watchers.push_back(e);
  }
};
using ParticipantRowModel = RowFixture;

TEST_F(ParticipantRowModel, TheOwnLiveRowShowsTheOwnTransmission) {
  b.phase(SessionPhase::Transmitting);
  // The status holds the transmission as an optional; it must be filled before its codec or height
  // can be set.
  b.edit().transmission = session::TransmissionStatus{};
  b.edit().transmission->codec = "H.264";
  EXPECT_EQ(row(1, true, true).metadata, "Iniciando captura");
  // Without a height there is no resolution to print, so the capture text stands after the codec.
  // With starting set, the line above, the codec is left out as well.
  EXPECT_EQ(row(1, true).metadata, "H.264 · Iniciando captura");
  b.edit().transmission->height = 1080;
  // The rate is rounded, so 59.6 reads as 60 next to the height of 1080.
  b.edit().fps = 59.6f;
  auto own = row(1, true);
  EXPECT_EQ(own.metadata, "1080p60 · H.264");
  EXPECT_TRUE(own.is_self);
  EXPECT_EQ(own.platform_label, "Linux 0.8.5");
  EXPECT_FALSE(own.can_request);
  EXPECT_TRUE(row_buttons(own).empty());
}

TEST_F(ParticipantRowModel, AnotherRowShowsItsTelemetryWhenWatched) {
  EXPECT_EQ(row(2, true).metadata, "");
  auto& w = watch(2);
  EXPECT_EQ(row(2, true).metadata, "");  // no height yet
  EXPECT_TRUE(row(2, true).watching);
  // With a height the line appears: 29.7 rounds to 30, and the codec, still empty, is shown as a
  // dash.
  w.height = 720;
  w.decoded_fps = 29.7f;
  EXPECT_EQ(row(2, true).metadata, "720p30 · —");
  b.edit().watching.back().codec = "VP9";
  EXPECT_EQ(row(2, true).metadata, "720p30 · VP9");
}

TEST_F(ParticipantRowModel, DeviceTagsOnlyForByteEqualNames) {
  // The tag is set from here on, yet it stays hidden until another member has exactly the same
  // name.
  b.edit().members[1].device_tag = "notebook";
  EXPECT_EQ(row(2, false).device_tag, std::nullopt);
  b.member(4, "ana");  // differs in case only
  EXPECT_EQ(row(2, false).device_tag, std::nullopt);
  b.member(5, "Ana");
  b.edit().members.back().device_tag = "desktop";
  EXPECT_EQ(row(2, false).device_tag, "notebook");
  EXPECT_EQ(row(5, false).device_tag, "desktop");
  b.member(6, "Ana");  // same name, no tag
  EXPECT_EQ(row(6, false).device_tag, std::nullopt);
}

TEST_F(ParticipantRowModel, ControlAndRequestState) {
  b.edit().remote_control = true;
  b.stream(2).stream(3);
  auto idle = row(2, true);
  EXPECT_TRUE(idle.can_request);
  EXPECT_FALSE(idle.controlling);
  // pending_request is 2 for none, 1 for Play and 0 for Control. These are not the button numbers
  // of RowButton, where 1 is play and 2 is control.
  EXPECT_EQ(idle.pending_request, 2);
  // The third permission alone is play: the user controls, but not fully. The first alone, granted
  // further down, already counts as full control.
  grant(2, 1, {false, false, true});
  auto playing = row(2, true);
  EXPECT_TRUE(playing.controlling);
  EXPECT_FALSE(playing.full_control);
  // Without this the play grant would stay in the list beside the new one.
  b.edit().players.clear();
  grant(2, 1, {true, false, false});
  EXPECT_TRUE(row(2, true).full_control);
  // The three pending kinds.
  EXPECT_EQ(row(3, true).pending_request, 2);
  b.edit().own_control_requests.push_back({{}, 3, protocol::ControlKind::Play});
  EXPECT_EQ(row(3, true).pending_request, 1);
  b.edit().own_control_requests.back().kind = protocol::ControlKind::Control;
  EXPECT_EQ(row(3, true).pending_request, 0);
  // A guest user may not ask; without the room's remote control nobody may.
  b.edit().guest = true;
  EXPECT_FALSE(row(3, true).can_request);
  b.edit().guest = false;
  b.edit().remote_control = false;
  EXPECT_FALSE(row(3, true).can_request);
}

TEST_F(ParticipantRowModel, WatchersOfTheOwnStreamAndGrants) {
  watchers_of_me({2, 3});
  // Bia gets a grant on the user's own stream, which sets controls_me for her; Ana only watches.
  grant(1, 3, {true, true, true});
  auto ana = row(2, false), bia = row(3, false);
  EXPECT_TRUE(ana.watching_me);
  EXPECT_FALSE(ana.can_grant);  // not transmitting
  EXPECT_TRUE(bia.controls_me);
  EXPECT_FALSE(ana.controls_me);
  // Granting needs the user to transmit. Both members watch, so Bia is refused for being a guest.
  b.phase(SessionPhase::Transmitting);
  EXPECT_TRUE(row(2, false).can_grant);
  EXPECT_FALSE(row(3, false).can_grant);  // a guest
}

struct SidebarCommands : RowFixture {};

TEST_F(SidebarCommands, EachActionSendsItsCommand) {
  namespace c = session::command;
  test::TestApp app;
  // This setting is where the true in the expected Watch command comes from.
  app.app().user_settings.low_latency_watch = true;
  app.session().take();  // what the App sent at its start
  auto s = b.build();
  auto ana = participant_row(s, member_of(s, 2), true);
  const protocol::SessionId two{2};
  // RevokeControl serves two directions: without a session it gives up the user's control of
  // stream 2, and with Ana's session it takes hers away on stream 1, the user's own.
  struct Case {
    RowAction action;
    session::SessionCommand want;
  } cases[] = {
      {RowAction::Watch, c::Watch{2, true}},
      {RowAction::StopWatching, c::StopWatching{2}},
      {RowAction::CopyObsLink, c::RequestShareLink{2}},
      {RowAction::RequestControl, c::RequestControl{2, protocol::ControlKind::Control}},
      {RowAction::RequestPlay, c::RequestControl{2, protocol::ControlKind::Play}},
      {RowAction::ReleaseControl, c::RevokeControl{std::nullopt, 2}},
      {RowAction::GrantControl, c::GrantControl{two, {true, true, true}}},
      {RowAction::GrantPlay, c::GrantControl{two, {false, false, true}}},
      {RowAction::RevokeControl, c::RevokeControl{two, 1}},
  };
  for (const auto& k : cases) {
    send_row_action(app.app(), k.action, ana, s);
    // Emptied for each case, so a command left by one action cannot pass for the next one's.
    auto sent = app.session().take();
    ASSERT_EQ(sent.size(), 1u) << static_cast<int>(k.action);
    EXPECT_EQ(sent[0], k.want) << static_cast<int>(k.action);
  }
  // RevokeControl needs an own session id; the own row never sends.
  auto anonymous = s;
  anonymous.own_session.reset();
  send_row_action(app.app(), RowAction::RevokeControl, ana, anonymous);
  // Session 1 is the user, so even a live row must send nothing for these four actions.
  auto own = participant_row(s, member_of(s, 1), true);
  for (auto a : {RowAction::Watch, RowAction::CopyObsLink, RowAction::GrantControl, RowAction::RevokeControl})
    send_row_action(app.app(), a, own, s);
  EXPECT_TRUE(app.session().take().empty());
}

struct SidebarMenus : RowFixture {};

std::vector<std::string> menu_labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

TEST_F(SidebarMenus, EntriesByShapeAndState) {
  using V = std::vector<std::string>;
  b.edit().remote_control = true;
  b.stream(2);
  watchers_of_me({2, 3});
  b.phase(SessionPhase::Transmitting);
  // Own row: the card only.
  EXPECT_TRUE(participant_menu_entries(row(1, true), true).empty());
  EXPECT_TRUE(participant_menu_entries(row(1, true), false).empty());
  // Expanded: the OBS link for live rows, nothing more.
  EXPECT_EQ(menu_labels(participant_menu_entries(row(2, true), false)), (V{"Link para OBS"}));
  EXPECT_TRUE(participant_menu_entries(row(3, false), false).empty());
  // Compact.
  EXPECT_EQ(menu_labels(participant_menu_entries(row(2, true), true)),
            (V{"Link para OBS", "Assistir", "Pedir controle", "Pedir para jogar", "Permitir controle", "Permitir jogar"}));
  // A pending request changes the entry's label but not its position: control stays at index 2,
  // play at index 3.
  b.edit().own_control_requests.push_back({{}, 2, protocol::ControlKind::Control});
  EXPECT_EQ(menu_labels(participant_menu_entries(row(2, true), true))[2], "Pedir controle (enviado)");
  b.edit().own_control_requests.back().kind = protocol::ControlKind::Play;
  EXPECT_EQ(menu_labels(participant_menu_entries(row(2, true), true))[3], "Pedir para jogar (enviado)");
  watch(2);
  grant(2, 1, {true, true, true});
  // With both grants in place each pair shrinks to one entry: the two requests become "Soltar
  // controle" and the two permissions become "Revogar controle".
  grant(1, 2, {true, true, true});
  EXPECT_EQ(menu_labels(participant_menu_entries(row(2, true), true)),
            (V{"Link para OBS", "Parar de assistir", "Soltar controle", "Revogar controle"}));
  // A guest watcher gets no grants.
  EXPECT_TRUE(participant_menu_entries(row(3, false), true).empty());
  // A guest user is offered no requests.
  b.edit().guest = true;
  // Drops the grants in both directions, so the permission entries return while the request
  // entries stay away from the guest user.
  b.edit().players.clear();
  EXPECT_EQ(menu_labels(participant_menu_entries(row(2, true), true)),
            (V{"Link para OBS", "Parar de assistir", "Permitir controle", "Permitir jogar"}));
}

struct ParticipantRowButtons : RowFixture {};

TEST_F(ParticipantRowButtons, ButtonsTooltipsActionsAndColours) {
  b.stream(2);
  EXPECT_EQ(row_buttons(row(2, true)), (std::vector<RowButton>{{0, false, false}}));  // can_request false
  b.edit().remote_control = true;
  b.edit().own_control_requests.push_back({{}, 2, protocol::ControlKind::Play});
  // The order is watch, play, control. Play is the pending one, and control can still be asked for
  // beside it.
  auto buttons = row_buttons(row(2, true));
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[1], (RowButton{1, false, true}));
  EXPECT_EQ(row_button_action(buttons[1]), RowAction::RequestPlay);  // a pending one asks again
  EXPECT_EQ(row_button_tooltip(buttons[1]),
            "Pedido para jogar enviado, esperando o dono da transmissão · clique para pedir de novo");
  EXPECT_EQ(row_button_action(buttons[2]), RowAction::RequestControl);
  EXPECT_EQ(row_button_action({0, true, false}), RowAction::StopWatching);
  EXPECT_EQ(row_button_action({2, true, false}), RowAction::ReleaseControl);

  const auto& dark = theme::Palette::dark();
  auto code = [&](std::uint32_t c) { return theme::palette_color(dark, c); };
  // The first colour is the fill. Hovering mixes 14% of the last colour into it and pressing 24%;
  // the final case has both flags and uses the press. An idle button also changes its base colours
  // on hover.
  struct Case {
    RowButton button;
    bool hovered, pressed;
    RowButtonColors want;
  } cases[] = {
      {{0, true, false}, false, false, {code(0x172E2E), code(0x34D399), code(0x34D399)}},
      {{2, true, false}, false, false, {code(0x1C3354), code(0x93C5FD), code(0x93C5FD)}},
      {{1, false, true}, false, false, {code(0x2A2414), code(0x715024), code(0xFBBF24)}},
      {{1, false, false}, false, false, {code(0x181D28), code(0x252B3B), code(0x94A3B8)}},
      {{1, false, false}, true, false, {mix_colors(code(0x222C3F), code(0xE2E8F0), 0.14f), code(0xE2E8F0), code(0xE2E8F0)}},
      {{1, false, true}, false, true, {mix_colors(code(0x2A2414), code(0xFBBF24), 0.24f), code(0x715024), code(0xFBBF24)}},
      {{0, true, false}, true, true, {mix_colors(code(0x172E2E), code(0x34D399), 0.24f), code(0x34D399), code(0x34D399)}},
  };
  for (const auto& c : cases) EXPECT_EQ(row_button_colors(dark, c.button, c.hovered, c.pressed), c.want);
  // 255 * 0.14 = 35.7 rounds to 36, 100 * 0.86 = 86, and equal channels stay at 255.
  EXPECT_EQ(mix_colors({0, 100, 255, 255}, {255, 0, 255, 255}, 0.14f), (ui::Color32{36, 86, 255, 255}));
}

TEST(SidebarFooter, FigureAndStatusText) {
  test::StatusBuilder b;
  b.phase(SessionPhase::Connecting);
  EXPECT_EQ(footer_figure(b.build()), "—");
  EXPECT_EQ(footer_status_text(b.build()), "Conectando");
  EXPECT_FALSE(footer_connected(b.build()));
  // Stream 4 never gets a round trip time and must not disturb the figure: 48.6 still gives 49ms.
  b.in_room(1).watching(2).watching(3).watching(4);
  b.edit().watching[0].rtt_ms = 12.4f;
  b.edit().watching[1].rtt_ms = 48.6f;
  EXPECT_EQ(footer_figure(b.build()), "49ms");
  EXPECT_EQ(footer_status_text(b.build()), "SFU conectado");
  EXPECT_TRUE(footer_connected(b.build()));
  b.edit().route_text = "direto · UDP";
  EXPECT_EQ(footer_status_text(b.build()), "direto · UDP");
}

TEST(ParticipantRowAvatar, InitialsInUpperCase) {
  // An empty name falls back to a question mark, one letter may grow to two in upper case ("ß" to
  // "SS"), and an invalid byte or a cut-off sequence gives a single replacement character.
  struct Case {
    std::string name, initial;
  } cases[] = {{"", "?"}, {"ana", "A"}, {"ßigrid", "SS"}, {"élan", "É"}, {"\xFFxyz", "\xEF\xBF\xBD"}, {"\xC3", "\xEF\xBF\xBD"}};
  for (const auto& c : cases) EXPECT_EQ(avatar_initial(c.name), c.initial) << c.name;
}

}  // namespace
}  // namespace tavimo::app
