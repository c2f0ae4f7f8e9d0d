#pragma once
// The host panel: the button at the top right of the room area, the panel it opens (requests, players
// with their permissions, watchers) and the per-frame announcement of new control requests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/session/session_status.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

namespace host_intent {
struct Grant {
  protocol::SessionId member;
  protocol::ControlPermissions permissions;
};
struct SetPermissions {
  protocol::SessionId member;
  protocol::ControlPermissions permissions;
};
struct Refuse {
  protocol::SessionId member;
};
struct Revoke {
  protocol::SessionId member;
};
struct RevokeAll {};
struct Close {};
struct Toggle {};
}  // namespace host_intent
using HostIntent = std::variant<host_intent::Grant, host_intent::SetPermissions, host_intent::Refuse,
                                host_intent::Revoke, host_intent::RevokeAll, host_intent::Close, host_intent::Toggle>;

inline constexpr protocol::ControlPermissions kGrantControl{true, true, true};
inline constexpr protocol::ControlPermissions kGrantPlay{false, false, true};

struct HostRequestRow {
  protocol::SessionId member;
  std::string name;
  protocol::ControlKind kind = protocol::ControlKind::Control;
  std::string detail;
  bool takes_keyboard = false;  // someone else holds the keyboard or the mouse
};

struct HostPlayerRow {
  protocol::SessionId member;
  std::string name;
  protocol::ControlPermissions permissions;
  bool controls = false;            // keyboard or mouse
  std::optional<std::string> idle;  // "OCIOSO …"
};

struct HostWatcherRow {
  protocol::SessionId member;
  std::string name;
  bool guest = false;
};

struct HostPanelModel {
  Rect button;
  Rect panel;  // its height is the most it may take
  std::size_t requests_waiting = 0;
  std::size_t players_count = 0;
  std::string hover;
  std::string audience;
  std::optional<std::string> not_remote;
  std::vector<HostRequestRow> requests;
  std::vector<HostPlayerRow> players;
  std::string virtual_pads;
  std::optional<std::string> driver_line;  // the card of a missing controller driver
  bool driver_installing = false;
  std::optional<std::string> idle_limit;
  std::vector<HostWatcherRow> watchers;  // not players
};

// The member's name, "membro {}" without a record.
std::string host_member_name(const session::SessionStatus& status, protocol::SessionId member);
// The own stream's players and watchers (empty without an own id or entry).
std::vector<protocol::Player> own_players(const session::SessionStatus& status);
std::vector<protocol::SessionId> own_watchers(const session::SessionStatus& status);

HostPanelModel host_panel_model(const session::SessionStatus& status, const Rect& room_area, float window_height,
                                bool driver_installing);

// Closes the panel outside phase 4 or without remote control, and on a rise of the statistics sheet;
// answers whether the panel's button shows.
bool host_panel_visibility(app::App& app, const session::SessionStatus& status);

void apply_host_intent(app::App& app, const session::SessionStatus& status, const HostIntent& intent);

// Draws the button and, while open, the panel over `room_area`.
void draw_host_panel(app::App& app, UiContext& ctx, const session::SessionStatus& status, const Rect& room_area);
void draw_host_panel(app::App& app, UiContext& ctx, const session::SessionStatus& status);

// The system notification of a request (member name, play).
using ControlRequestNotifier = std::function<void(std::string_view member, bool play)>;

// New requests open the panel (closing the sheet), are logged and, unless the window is focused and
// shown, notified; the seen set then holds the current ids. Outside phase 4 the set is emptied.
void announce_control_requests(app::App& app, const session::SessionStatus& status, bool window_focused,
                               const ControlRequestNotifier& notify);
void announce_control_requests(app::App& app, UiContext& ctx, const session::SessionStatus& status);

}  // namespace tavimo::ui::room
