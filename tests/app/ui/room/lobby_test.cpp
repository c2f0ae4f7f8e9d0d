// The lobby card's model, its join rules and the settings strip, on headless frames.
#include "app/ui/room/lobby.hpp"

#include <gtest/gtest.h>

#include "app/session/session_command.hpp"
#include "app/ui/app.hpp"
#include "app/ui/landing.hpp"
#include "app/ui/room/room_panels.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
namespace st = update::status;

// The panel scope opens first and lives until the function returns, so the card is drawn inside a
// panel that covers the screen. Tests hand this function to the test app as the body of a frame.
void lobby_draw(app::App& app, UiContext& ctx) {
  PanelScope panel(ctx, "lobby-test", ctx.screen_rect());
  lobby_card(app, ctx, 400);
}

// Frames of the card until scripted input has reached it.
void lobby_frames(test::TestApp& t, int n = 3) {
  // Each pass is a complete frame. The default of 3 leaves room for a scripted click or key to be
  // taken in one frame and to show its effect in a later one.
  for (int i = 0; i < n; ++i) t.frame(lobby_draw);
}

// The result points into the record of the latest frame, so look the node up again after drawing
// more frames. Null means that no widget with this label, and this role if one is given, was in
// that frame.
const AccessNode* lobby_node(test::TestApp& t, std::string_view label, std::optional<AccessRole> role = std::nullopt) {
  return t.runner().last().record.find(label, role);
}

// The settings and update status stay the same through the test. The first two models differ only
// in the invite identity, and the third goes back to no identity with the phase set to Connecting,
// so a changed field can be traced to one input.
TEST(LobbyModel, InviteIdentityChangesNoteHelpIdentityTokenAndGuestParts) {
  settings::Settings s;
  const update::UpdateStatus idle = st::Idle{};
  const LobbyModel plain = lobby_model(s, std::nullopt, idle, session::SessionPhase::Idle);
  EXPECT_EQ(plain.invite_note, "Recebeu um convite pelo Discord?\nAbra o link para preencher os dados da sala.");
  EXPECT_EQ(plain.room.help, "Informe a sala compartilhada com sua equipe.");
  ASSERT_TRUE(plain.nickname);
  EXPECT_TRUE(plain.nickname->joins_on_enter);
  ASSERT_TRUE(plain.token);
  EXPECT_TRUE(plain.token->masked);
  // Enter in the token or server field must not join. Of the fields checked here, the nickname is
  // the one that does.
  EXPECT_FALSE(plain.token->joins_on_enter);
  EXPECT_FALSE(plain.server.joins_on_enter);
  EXPECT_EQ(plain.guest_note, "Sem token, você entra como convidado.");
  EXPECT_FALSE(plain.guest_link);
  EXPECT_FALSE(plain.identity);
  EXPECT_EQ(plain.join_text, "Entrar na sala");

  // With an identity from the invite, the fixed name takes the place of the nickname field, and
  // the token field and guest note go away. The guest link is then the way back to the plain form.
  const LobbyModel invited = lobby_model(s, std::string("Ana"), idle, session::SessionPhase::Idle);
  EXPECT_EQ(invited.invite_note, "Convite do Discord recebido. Confirme os dados para entrar.");
  EXPECT_EQ(invited.room.help, "Definida pelo canal do Discord");
  EXPECT_FALSE(invited.nickname);
  EXPECT_EQ(invited.identity, "Ana");
  EXPECT_FALSE(invited.token);
  EXPECT_FALSE(invited.guest_note);
  EXPECT_TRUE(invited.guest_link);

  // The phase alone disables the form and swaps the join text, with the same settings as the plain
  // model.
  const LobbyModel connecting = lobby_model(s, std::nullopt, idle, session::SessionPhase::Connecting);
  EXPECT_FALSE(connecting.form_enabled);
  EXPECT_EQ(connecting.join_text, "Conectando…");
}

TEST(LobbyModel, CurrentServerIsTheLowerCasedHostOrThePlaceholder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wss://a.example:8443/x", "a.example"},
      {"WSS://Sala.EXAMPLE/", "sala.example"},
      {"wss://[::1]:9/", "[::1]"},
      {"", "configurar conexão"},
      {"abc", "configurar conexão"},
      {"  wss://a.example", "configurar conexão"},  // taken as typed, not trimmed
      {"file:///tmp/x", "configurar conexão"},
  };
  // The URL is streamed into the failure message, since the line number is the same for all the
  // cases.
  for (const auto& [url, host] : cases) EXPECT_EQ(current_server_host(url), host) << url;
  settings::Settings s;
  // The model puts the same host into its server line, behind a fixed prefix.
  s.url = "wss://a.example:8443/x";
  EXPECT_EQ(lobby_model(s, std::nullopt, st::Idle{}, session::SessionPhase::Idle).server_line,
            "Servidor atual: a.example");
}

TEST(LobbyModel, UpdateLinesPerState) {
  // With a total of 0 there is no percentage to work out, so no line is shown. The next case, 512
  // of 1024 bytes, gives 50%.
  EXPECT_TRUE(lobby_update_lines(st::Downloading{0, 0}).empty());
  const auto half = lobby_update_lines(st::Downloading{512, 1024});
  ASSERT_EQ(half.size(), 1u);
  EXPECT_EQ(half[0].text, "Baixando atualização… 50%");
  const auto installed = lobby_update_lines(st::Installed{"2.1.0", "/opt/x"});
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].text, "Versão 2.1.0 instalada: vale quando o app reabrir.");
  ASSERT_TRUE(installed[0].button);
  EXPECT_EQ(installed[0].button->text, "Reiniciar agora");
  EXPECT_TRUE(std::holds_alternative<lobby_intent::Restart>(installed[0].button->intent));
  // Unlike the installed state, a downloaded AppImage has no restart button: the user must open
  // the new file by hand, so the line spells out its path.
  const auto image = lobby_update_lines(st::AppImageReady{"2.1.0", "/home/u/Tavimo-2.1.0.AppImage"});
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(image[0].text,
            "Versão 2.1.0 baixada em /home/u/Tavimo-2.1.0.AppImage: feche o app e abra o novo AppImage.");
  EXPECT_FALSE(image[0].button);
  EXPECT_EQ(lobby_update_lines(st::Installing{})[0].text, "Instalando… o app vai reabrir.");
  EXPECT_TRUE(lobby_update_lines(st::Failed{"x"}).empty());
  EXPECT_TRUE(lobby_update_lines(st::Checking{}).empty());
}

// The intents are applied directly, without frames. Their order matters: becoming a guest clears
// the invite identity first, and the join that follows is built from what is left in the settings.
TEST(LobbyJoin, AfterGuestTheJoinHasNoTokenAndTheTrimmedNickname) {
  test::TestApp t;
  t->user_settings.url = " wss://a.example ";
  t->user_settings.room = " sala ";
  t->user_settings.nickname = "  Bia  ";
  // A token is stored on purpose. The join after the guest choice must still carry an empty one.
  t->user_settings.join_token = "v2.a.b.c.d.e";
  t->invite_identity = "Ana";
  apply_lobby_intent(t.app(), t.ui(), lobby_intent::ContinueAsGuest{});
  EXPECT_FALSE(t->invite_identity);
  EXPECT_TRUE(t.session().sent<session::command::Join>().empty());  // the choice alone does not join
  apply_lobby_intent(t.app(), t.ui(), lobby_intent::Join{});
  const auto joins = t.session().sent<session::command::Join>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].token, "");
  EXPECT_EQ(joins[0].name, "Bia");
  EXPECT_EQ(joins[0].room, "sala");

  // The list of sent joins keeps the earlier one, so a count that stays at 1 means the second
  // intent sent nothing.
  t->status.phase = session::SessionPhase::Connecting;
  apply_lobby_intent(t.app(), t.ui(), lobby_intent::Join{});
  EXPECT_EQ(t.session().sent<session::command::Join>().size(), 1u);  // dropped while connecting
}

TEST(LobbyFrames, EnterInRoomJoinsEnterInServerDoesNot) {
  test::TestApp t;
  t->user_settings.room = "sala";
  // One frame has to be drawn before the click, because the click finds its target by label among
  // the widgets already drawn.
  lobby_frames(t, 1);
  ASSERT_TRUE(t.runner().click("Sala", AccessRole::TextInput));
  // These frames let the click give the field its focus before Enter is pressed. Without them the
  // key could arrive with no field to take it.
  lobby_frames(t, 2);
  t.runner().press_key(keys::Enter);
  lobby_frames(t);
  EXPECT_EQ(t.session().sent<session::command::Join>().size(), 1u);

  // The server field is not on the card until this section is opened, hence the click and the
  // check that the field is there before it is used.
  ASSERT_TRUE(t.runner().click("Conexão e token de acesso"));
  lobby_frames(t);
  ASSERT_NE(lobby_node(t, "Servidor", AccessRole::TextInput), nullptr);
  ASSERT_TRUE(t.runner().click("Servidor", AccessRole::TextInput));
  lobby_frames(t, 2);
  t.runner().type_text("x");
  t.runner().press_key(keys::Enter);
  lobby_frames(t);
  // This guards the count below: had the keys missed the field, the number of joins would also
  // stay at 1 and prove nothing.
  EXPECT_EQ(t->user_settings.url.back(), 'x');  // the edit reached the field
  EXPECT_EQ(t.session().sent<session::command::Join>().size(), 1u);
}

TEST(LobbyFrames, ConnectingTakesNoClickEnterOrTyping) {
  test::TestApp t;
  // The baseline is taken before any input. Comparing totals at the end catches a command of any
  // type, not just a join.
  const std::size_t sent_before = t.session().all_commands.size();  // start-up's own
  t->user_settings.room = "sala";
  t->status.phase = session::SessionPhase::Connecting;
  lobby_frames(t, 1);
  const AccessNode* room = lobby_node(t, "Sala", AccessRole::TextInput);
  ASSERT_NE(room, nullptr);
  EXPECT_FALSE(room->enabled);
  // The click returns true although the form is disabled: it tells that the label was found, not
  // that the widget acted on it. The unchanged text and command count below show that nothing
  // followed.
  EXPECT_TRUE(t.runner().click("Conectando…"));
  lobby_frames(t, 2);
  EXPECT_TRUE(t.runner().click("Sala", AccessRole::TextInput));
  lobby_frames(t, 2);
  t.runner().type_text("zz");
  t.runner().press_key(keys::Enter);
  lobby_frames(t);
  EXPECT_EQ(t->user_settings.room, "sala");
  EXPECT_EQ(t.session().all_commands.size(), sent_before);
}

TEST(LobbyFrames, TheMaskedTokenNeverReachesTheRecord) {
  test::TestApp t;
  t->user_settings.join_token = "segredo-do-convite";
  lobby_frames(t, 1);
  ASSERT_TRUE(t.runner().click("Conexão e token de acesso"));
  lobby_frames(t);
  // The token field must really be in the record. Otherwise the loop below would pass simply
  // because the field was never drawn.
  ASSERT_NE(lobby_node(t, "Token (opcional)", AccessRole::TextInput), nullptr);
  // Labels and values are both searched in all the nodes, so a leak through some other widget is
  // caught too.
  for (const AccessNode& n : t.runner().last().record.nodes) {
    EXPECT_EQ(n.label.find("segredo"), std::string::npos) << n.label;
    if (n.value) {
      EXPECT_EQ(n.value->find("segredo"), std::string::npos) << *n.value;
    }
  }
}

TEST(LobbySettings, ClaroSetsTheThemeAndTheFaceNamesIt) {
  test::TestApp t;
  auto draw = [](app::App& a, UiContext& ctx) {
    PanelScope panel(ctx, "lobby-strip", ctx.screen_rect());
    lobby_settings_strip(a, ctx);
  };
  t.frame(draw);
  // The combo box carries the current theme in its label, so it is found under the dark name here
  // and under the light name after the choice.
  ASSERT_TRUE(t.runner().click("Tema: Escuro", AccessRole::ComboBox));
  // The menu opens in a later frame than the click, and its items can be clicked once they have
  // been drawn.
  for (int i = 0; i < 3; ++i) t.frame(draw);
  ASSERT_TRUE(t.runner().click("Claro", AccessRole::MenuItem));
  for (int i = 0; i < 3; ++i) t.frame(draw);
  EXPECT_EQ(t->user_settings.theme, settings::ThemeMode::Light);
  EXPECT_NE(t.runner().last().record.find("Tema: Claro", AccessRole::ComboBox), nullptr);
}

TEST(LobbySettings, SettingsOpensThePreferencesBeforeAnyRoom) {
  test::TestAppOptions options;
  // The panel table is filled with the room panels, so the landing page draws the real card where
  // it would otherwise show a placeholder.
  options.panels = [](app::PanelTable& table) { fill_room_panels(table); };
  test::TestApp t(options);
  auto landing = [](app::App& a, UiContext& ctx) {
    PanelScope panel(ctx, "landing", ctx.screen_rect());
    app::draw_landing_page(a, ctx, ctx.screen_rect());
  };
  // The phase is checked first, because the point is that the preferences open with no room
  // joined.
  ASSERT_EQ(t->status.phase, session::SessionPhase::Idle);
  t.frame(landing);
  EXPECT_NE(t.runner().last().record.find("Entre na sua sala"), nullptr);  // the card, not its placeholder
  ASSERT_TRUE(t.runner().click("Configurações", AccessRole::Button));
  for (int i = 0; i < 3; ++i) t.frame(landing);
  EXPECT_TRUE(t->prefs_open);
}

}  // namespace
