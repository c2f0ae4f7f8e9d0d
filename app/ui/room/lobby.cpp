/*
 * Builds the lobby's model from settings, invite, update state and session phase, and carries out
 * the intents its buttons raise. lobby_model only reads and prepares texts, while
 * apply_lobby_intent changes the app, so a change shows once a new model is built. An invite
 * identity decides most of the layout: with one, the nickname, token and guest note are left out
 * and the guest link is offered.
 */
#include "app/ui/room/lobby.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/ui/app.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/transmit/driver_rows.hpp"
#include "app/ui/transmit/triggers.hpp"
#include "core/overloaded.hpp"

namespace tavimo::ui::room {
namespace {

template <class... A>
std::string lobby_format(std::string_view pattern, A&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<A>(args)...);
}

}  // namespace

// Gives only the host, without scheme, port or path. Text that does not parse as a full URI, or
// has no authority, yields nothing, and current_server_host then shows the placeholder.
std::optional<std::string> server_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host();
  // An authority can be present and still have an empty host, so this needs its own check.
  if (host.empty()) return std::nullopt;
  // Hosts compare case-insensitively; show them lower-cased as browsers do (ASCII only).
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

std::string current_server_host(std::string_view url) {
  return server_host(url).value_or(std::string(texts::kServerPlaceholder));
}

// Gives at most one line for the current state. The generic handler at the end takes every state
// not named before it and adds nothing, so a new state stays silent until it gets a handler.
std::vector<LobbyUpdateLine> lobby_update_lines(const update::UpdateStatus& status) {
  namespace st = update::status;
  std::vector<LobbyUpdateLine> lines;
  std::visit(core::Overloaded{
                 [&](const st::Available& a) {
                   lines.push_back({lobby_format(texts::kUpdateAvailable, a.update.version),
                                    LobbyUpdateLine::Button{std::string(texts::kUpdateNow),
                                                            lobby_intent::InstallUpdate{}}});
                 },
                 [&](const st::Downloading& d) {
                   // A total of zero means no percentage can be worked out, so no line is shown
                   // and the division below is avoided. With 30 of 120 done the line says 25.
                   if (d.total == 0) return;
                   const double percent = static_cast<double>(d.done) * 100.0 / static_cast<double>(d.total);
                   lines.push_back({lobby_format(texts::kUpdateDownloading, percent), std::nullopt});
                 },
                 [&](const st::Installing&) { lines.push_back({std::string(texts::kUpdateInstalling), std::nullopt}); },
                 [&](const st::AppImageReady& r) {
                   lines.push_back({lobby_format(texts::kUpdateDownloadedManual, r.version, r.path.string()),
                                    std::nullopt});
                 },
                 [&](const st::Installed& i) {
                   lines.push_back({lobby_format(texts::kUpdateInstalled, i.version),
                                    LobbyUpdateLine::Button{std::string(texts::kRestartNow), lobby_intent::Restart{}}});
                 },
                 [](const auto&) {},
             },
             status);
  return lines;
}

LobbyModel lobby_model(const settings::Settings& settings, const std::optional<std::string>& invite_identity,
                       const update::UpdateStatus& update, session::SessionPhase phase) {
  LobbyModel m;
  // Everything tied to connecting follows from this one flag: the form is disabled and the join
  // button changes its text.
  m.connecting = phase == session::SessionPhase::Connecting;
  m.form_enabled = !m.connecting;
  m.identity = invite_identity;
  const bool identity = invite_identity.has_value();
  m.invite_note = std::string(identity ? texts::kInviteReceived : texts::kInviteHint);
  m.room = {std::string(texts::kRoomTitle), std::string(identity ? texts::kRoomHelpInvite : texts::kRoomHelp), false,
            true};
  if (!identity) m.nickname = LobbyField{std::string(texts::kNicknameTitle), std::string(texts::kNicknameHelp), false, true};
  m.join_text = std::string(m.connecting ? texts::kJoinConnecting : texts::kJoinButton);
  m.server = {std::string(texts::kServerTitle), std::string(texts::kServerHelp), false, false};
  if (!identity) m.token = LobbyField{std::string(texts::kTokenTitle), std::string(texts::kTokenHelp), true, false};
  m.guest_link = identity;
  m.server_line = lobby_format(texts::kCurrentServer, current_server_host(settings.url));
  if (!identity) m.guest_note = std::string(texts::kGuestNote);
  m.update = lobby_update_lines(update);
  return m;
}

LobbyModel lobby_model(const app::App& app) {
  // The update source may be absent; a default-constructed status stands in for it, so the rest
  // needs no null check.
  const update::UpdateStatus update = app.update_status ? app.update_status->get() : update::UpdateStatus{};
  return lobby_model(app.user_settings, app.invite_identity, update, app.status.phase);
}

void apply_lobby_intent(app::App& app, UiContext& ctx, const LobbyIntent& intent) {
  std::visit(core::Overloaded{
                 [&](const lobby_intent::Join&) {
                   // The phase is checked again here, so a Join raised while already connecting
                   // does not start a second attempt, whatever the form allowed.
                   if (app.status.phase != session::SessionPhase::Connecting) app.join_room();
                 },
                 [&](const lobby_intent::ContinueAsGuest&) {
                   // The identity and the join token are dropped together, so a later join does
                   // not go out with the token left from before. The next model has no identity
                   // and brings back the nickname and token fields.
                   app.invite_identity.reset();
                   app.user_settings.join_token.clear();
                 },
                 [&](const lobby_intent::InstallUpdate&) { transmit::request_update_install(app); },
                 [&](const lobby_intent::Restart&) { transmit::restart_now(app, ctx); },
             },
             intent);
}

app::DriverInstallerJob pad_driver_job() {
  // The path lookup is passed as a function and not as a ready value, which leaves it to the job
  // code to decide when to run it.
  return transmit::pad_driver_job([] { return transmit::driver_installer_path(); });
}

}  // namespace tavimo::ui::room
