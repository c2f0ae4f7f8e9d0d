#pragma once
// The landing page's lobby card (greeting, join form, server line, update lines) and the settings strip
// above it, as a model of the frame's records, intents and thin views.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/driver_installer.hpp"
#include "app/session/session_status.hpp"
#include "app/settings/settings.hpp"
#include "app/update/worker.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

namespace lobby_intent {
struct Join {};
struct ContinueAsGuest {};
struct InstallUpdate {};
struct Restart {};
}  // namespace lobby_intent
using LobbyIntent = std::variant<lobby_intent::Join, lobby_intent::ContinueAsGuest, lobby_intent::InstallUpdate,
                                 lobby_intent::Restart>;

struct LobbyField {
  std::string title;
  std::string help;
  bool masked = false;
  bool joins_on_enter = false;
};

struct LobbyUpdateLine {
  std::string text;
  struct Button {
    std::string text;
    LobbyIntent intent;
  };
  std::optional<Button> button;
};

struct LobbyModel {
  bool connecting = false;
  bool form_enabled = true;
  std::optional<std::string> identity;  // the invite's display name
  std::string invite_note;
  LobbyField room;
  std::optional<LobbyField> nickname;  // none with an identity (the identity box instead)
  std::string join_text;
  LobbyField server;
  std::optional<LobbyField> token;  // none with an identity
  bool guest_link = false;          // "Entrar como convidado"
  std::string server_line;
  std::optional<std::string> guest_note;
  std::vector<LobbyUpdateLine> update;
};

// The host of `url` as typed ("configurar conexão" when it does not parse or has none).
std::string current_server_host(std::string_view url);
std::optional<std::string> server_host(std::string_view url);

std::vector<LobbyUpdateLine> lobby_update_lines(const update::UpdateStatus& status);

LobbyModel lobby_model(const settings::Settings& settings, const std::optional<std::string>& invite_identity,
                       const update::UpdateStatus& update, session::SessionPhase phase);
LobbyModel lobby_model(const app::App& app);

// Join runs App::join_room unless connecting; the guest choice drops the identity and the token.
// Restart asks for a restart and closes the window through its ordinary exit.
void apply_lobby_intent(app::App& app, UiContext& ctx, const LobbyIntent& intent);

// The card at `width`: a top-down child column.
void lobby_card(app::App& app, UiContext& ctx, float width);
// Right to left: "Configurações" and the theme combo.
void lobby_settings_strip(app::App& app, UiContext& ctx);
void draw_lobby_settings(UiContext& ctx, settings::ThemeMode& theme, bool& prefs_open);

// The game-controller driver's installation job.
app::DriverInstallerJob pad_driver_job();
// "Instalar driver de controle"; a click starts the installer job on `cell` unless one runs.
void draw_gamepad_driver_button(app::App& app, UiContext& ctx, bool enabled);

}  // namespace tavimo::ui::room
