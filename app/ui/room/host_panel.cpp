/*
 * Builds the host panel's contents from a session snapshot and turns the user's actions on it into
 * session commands or changes to flags on the app. The model is computed anew on each call, while
 * the open state lives in the app, next to that of the statistics sheet. The two are kept from
 * covering each other: opening either closes the other. New control requests also open the panel,
 * and their session ids are remembered in the app so that a pending request does so once.
 */
#include "app/ui/room/host_panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "app/input/control_requests.hpp"
#include "app/notifications.hpp"
#include "app/session/commands.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/texts.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace tavimo::ui::room {
namespace {

template <class... A>
std::string host_format(std::string_view pattern, A&&... args) {
  return fmt::format(fmt::runtime(pattern), std::forward<A>(args)...);
}

// The own stream carries the id of the own session, so there is none until a session is assigned.
std::optional<std::uint64_t> own_stream(const session::SessionStatus& status) {
  if (!status.own_session) return std::nullopt;
  return status.own_session->value;
}

}  // namespace

// A request or player can refer to a session that is not in the member list; it then gets a text
// built from its id.
std::string host_member_name(const session::SessionStatus& status, protocol::SessionId member) {
  for (const auto& m : status.members)
    if (m.session == member) return m.name;
  return host_format(texts::kMemberFallback, member.value);
}

// Returns a copy. An empty result covers both having no own session and having no entry for the
// own stream.
std::vector<protocol::Player> own_players(const session::SessionStatus& status) {
  const auto own = own_stream(status);
  if (!own) return {};
  for (const auto& e : status.players)
    if (e.stream == *own) return e.players;
  return {};
}

std::vector<protocol::SessionId> own_watchers(const session::SessionStatus& status) {
  const auto own = own_stream(status);
  if (!own) return {};
  for (const auto& e : status.watchers)
    if (e.stream == *own) return e.watchers;
  return {};
}

// Depends only on its arguments. The driver flag is passed in because the installation is not part
// of the snapshot.
HostPanelModel host_panel_model(const session::SessionStatus& status, const Rect& area, float window_height,
                                bool driver_installing) {
  HostPanelModel m;
  // Both rectangles hang from the right edge of the area. For a right edge at 1280 the button
  // spans 1220 to 1264 and the panel 892 to 1236; the panel's top lies 8 below the button's
  // bottom.
  m.button = Rect::from_size({area.max.x - 16 - 44, area.min.y + 12}, {44, 34});
  // A window 900 high gives 780. Under 320 the height stops shrinking at 200.
  const float height = std::max(200.0f, window_height - 120.0f);
  m.panel = Rect::from_size({area.max.x - 388, area.min.y + 54}, {344, height});

  const std::vector<protocol::Player> players = own_players(status);
  const std::vector<protocol::SessionId> watchers = own_watchers(status);
  m.requests_waiting = status.control_requests.size();
  m.players_count = players.size();
  // Waiting requests take precedence over active players, as they need an answer from the host.
  if (m.requests_waiting > 0)
    m.hover = host_format(texts::kHostHoverRequests, m.requests_waiting);
  else if (m.players_count > 0)
    m.hover = host_format(texts::kHostHoverPlayers, m.players_count);
  else
    m.hover = std::string(texts::kHostHoverIdle);
  // Counts every watcher, including those who play, so the number can exceed the watcher rows
  // below: with three watchers of whom one plays, it says 3 and two rows follow.
  m.audience = host_format(texts::kHostAudience, watchers.size(), players.size());

  const auto& tx = status.transmission;
  if (!tx || tx->mode != 1) m.not_remote = std::string(texts::kHostNotRemote);

  // The first player allowed to use the keyboard or the mouse; one with neither permission is not
  // a holder.
  const auto holder = std::find_if(players.begin(), players.end(), [](const protocol::Player& p) {
    return p.permissions.keyboard || p.permissions.mouse;
  });
  for (const auto& r : status.control_requests) {
    HostRequestRow row;
    row.member = r.session;
    row.name = host_member_name(status, r.session);
    row.kind = r.kind;
    row.detail = std::string(r.kind == protocol::ControlKind::Play ? texts::kHostWantsPlay : texts::kHostWantsControl);
    // True when somebody else holds the controls. If A has the mouse and B asks, B's row is
    // marked; a request from A itself is not.
    row.takes_keyboard = holder != players.end() && holder->session != r.session;
    m.requests.push_back(std::move(row));
  }

  for (const auto& p : players) {
    HostPlayerRow row;
    row.member = p.session;
    row.name = host_member_name(status, p.session);
    row.permissions = p.permissions;
    row.controls = p.permissions.keyboard || p.permissions.mouse;
    // The idle time belongs to the transmission and not to one player, so every row with controls
    // shows the same figure. It appears from 30 seconds on; 29 shows nothing.
    if (row.controls && tx && tx->control_idle_secs && *tx->control_idle_secs >= 30)
      row.idle = host_format(texts::kPillIdle,
                             session::idle_text(std::chrono::seconds(static_cast<std::int64_t>(*tx->control_idle_secs))));
    m.players.push_back(std::move(row));
  }
  m.virtual_pads = host_format(texts::kHostVirtualPads, tx ? tx->gamepads : 0);
  // 0: the host can make virtual controllers; 1 (failed) and 255 (none) cannot.
  if (tx && tx->virtual_gamepad != 0) {
    m.driver_installing = driver_installing;
    m.driver_line = std::string(driver_installing ? texts::kHostDriverInstalling : texts::kHostDriverMissing);
  }
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(status.control_idle_limit);
  // A limit of zero means there is none, and no line is written.
  if (status.control_idle_limit > core::Duration::zero())
    m.idle_limit = host_format(texts::kHostIdleLimit, session::idle_text(limit));

  for (const auto& w : watchers) {
    // Someone who plays already has a player row and would otherwise be listed twice.
    const bool plays = std::any_of(players.begin(), players.end(), [&](const protocol::Player& p) {
      return p.session == w;
    });
    if (plays) continue;
    HostWatcherRow row;
    row.member = w;
    row.name = host_member_name(status, w);
    for (const auto& mem : status.members)
      if (mem.session == w) row.guest = mem.guest;
    m.watchers.push_back(std::move(row));
  }
  return m;
}

// Tells whether the panel may be shown at all and keeps the open flag in step. It compares the
// sheet's state with that of the previous call, so it has to run regularly to notice a change.
bool host_panel_visibility(app::App& app, const session::SessionStatus& status) {
  if (status.phase != session::SessionPhase::Transmitting || !status.remote_control) {
    // Reset here so that the panel does not come back open with the next transmission.
    app.host_panel_open = false;
    return false;
  }
  // Reacts to the moment the sheet opens and not to its being open, so the panel is not closed
  // again on each later call.
  if (app.stats_sheet_open && !app.stats_sheet_was_open) app.host_panel_open = false;
  app.stats_sheet_was_open = app.stats_sheet_open;
  return true;
}

void apply_host_intent(app::App& app, const session::SessionStatus& status, const HostIntent& intent) {
  namespace c = session::command;
  // Used by the two revoke intents; the one for everybody differs in sending no member. Since
  // std::visit needs a handler for each alternative, a new intent type without one does not
  // compile.
  const std::uint64_t stream = own_stream(status).value_or(0);
  std::visit(core::Overloaded{
                 [&](const host_intent::Grant& g) { app.send_command(c::GrantControl{g.member, g.permissions}); },
                 [&](const host_intent::SetPermissions& s) {
                   app.send_command(c::SetControlPermissions{s.member, s.permissions});
                 },
                 [&](const host_intent::Refuse& r) { app.send_command(c::RefuseControl{r.member}); },
                 [&](const host_intent::Revoke& r) { app.send_command(c::RevokeControl{r.member, stream}); },
                 [&](const host_intent::RevokeAll&) { app.send_command(c::RevokeControl{std::nullopt, stream}); },
                 [&](const host_intent::Close&) { app.host_panel_open = false; },
                 [&](const host_intent::Toggle&) {
                   app.host_panel_open = !app.host_panel_open;
                   // Only opening the panel closes the sheet; closing it leaves the sheet as it
                   // is.
                   if (app.host_panel_open) app.stats_sheet_open = false;
                 },
             },
             intent);
}

void announce_control_requests(app::App& app, const session::SessionStatus& status, bool window_focused,
                               const ControlRequestNotifier& notify) {
  if (status.phase != session::SessionPhase::Transmitting) {
    // Forgetting the ids lets requests in the next transmission be announced afresh, even from the
    // same sessions.
    app.seen_control_requests.clear();
    return;
  }
  // A window in the tray counts as unfocused whatever the focus flag says.
  const bool focused = window_focused && !app.in_tray;
  std::set<protocol::SessionId> seen;
  for (std::uint64_t id : app.seen_control_requests) seen.insert(protocol::SessionId{id});
  for (const auto& request : input::filter_unseen_ids(status.control_requests, seen)) {
    app.host_panel_open = true;
    app.stats_sheet_open = false;
    const std::string name = host_member_name(status, request.session);
    // The kind's text is found by using the enum value as an index, so the text table has to
    // follow the order of the enumerators.
    core::log::info(texts::kHostRequestLog, {{"session", request.session.value},
                                             {"kind", protocol::EnumText<protocol::ControlKind>::variant[static_cast<std::size_t>(request.kind)]},
                                             {"focused", focused ? "true" : "false"}});
    // The notification goes out only when the host is not looking at the window, and an empty
    // notifier is accepted.
    if (!focused && notify) notify(name, request.kind == protocol::ControlKind::Play);
  }
  // The remembered set is replaced and not extended. With 5 and 7 remembered and 7 and 9 now
  // pending, 9 is announced and 5 is forgotten, so a later request from 5 is announced again.
  std::unordered_set<std::uint64_t> current;
  for (const auto& r : status.control_requests) current.insert(r.session.value);
  app.seen_control_requests = std::move(current);
}

}  // namespace tavimo::ui::room
