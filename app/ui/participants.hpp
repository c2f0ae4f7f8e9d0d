#pragma once
// The participants sidebar's model: the order of the members, the row of one member built from the
// frame's status snapshot, the commands of a row's actions, its context menu, its icon buttons and the
// connection footer. Plain functions of plain records; the sidebar and the row painter draw them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::settings {
struct Settings;
}
namespace tavimo::theme {
struct Palette;
}

namespace tavimo::app {

// Transmitting members first (the user counts while it transmits), then the user, then by session id.
bool participant_before(const session::SessionStatus& status, const session::MemberStatus& a,
                        const session::MemberStatus& b);
// The room's members in list order (a stable sort).
std::vector<session::MemberStatus> ordered_members(const session::SessionStatus& status);
// The member's row belongs to the transmitting section.
bool is_listed_transmitting(const session::SessionStatus& status, const session::MemberStatus& member);

enum class RowAction : std::uint8_t {
  Watch = 0,
  StopWatching = 1,
  CopyObsLink = 2,
  RequestControl = 3,
  RequestPlay = 4,
  ReleaseControl = 5,
  GrantControl = 6,
  GrantPlay = 7,
  RevokeControl = 8,
};

struct ParticipantRow {
  std::optional<std::string> platform_label;
  std::optional<std::string> device_tag;
  std::string name;
  std::string metadata;
  std::uint64_t session_id = 0;
  std::uint8_t client_kind = 255;     // 0 app, 1 web, 2 WHIP, 255 unknown
  std::uint8_t pending_request = 2;   // 0 full control, 1 play only, 2 none
  bool is_self = false;
  bool guest = false;
  bool live = false;
  bool watching_me = false;
  bool watching = false;
  bool controlling = false;
  bool full_control = false;
  bool controls_me = false;
  bool can_request = false;
  bool can_grant = false;
  friend bool operator==(const ParticipantRow&, const ParticipantRow&) = default;
};

// `own_starting`: the own transmission is in its starting state (the status does not publish that state
// yet; false until it does).
ParticipantRow participant_row(const session::SessionStatus& status, const session::MemberStatus& member, bool live,
                               bool own_starting = false);

// The command a row action sends; none for the user's own row, and none for RevokeControl without an
// own session id.
std::optional<session::SessionCommand> row_command(RowAction action, const ParticipantRow& row,
                                                   const session::SessionStatus& status,
                                                   const settings::Settings& settings);

class App;
// Sends the action's command through the App (nothing for the own row).
void send_row_action(App& app, RowAction action, const ParticipantRow& row, const session::SessionStatus& status);

struct MenuEntry {
  std::string label;
  std::string_view tooltip;
  RowAction action = RowAction::Watch;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
// The context menu's entries after the hover card.
std::vector<MenuEntry> participant_menu_entries(const ParticipantRow& row, bool compact);

// The icon buttons of a live row that is not the user's own: watch (0), play (1), full control (2).
struct RowButton {
  int index = 0;
  bool active = false;
  bool pending = false;
  friend bool operator==(const RowButton&, const RowButton&) = default;
};
std::vector<RowButton> row_buttons(const ParticipantRow& row);
struct RowButtonColors {
  ui::Color32 fill, border, glyph;
  friend bool operator==(const RowButtonColors&, const RowButtonColors&) = default;
};
RowButtonColors row_button_colors(const theme::Palette& palette, const RowButton& button, bool hovered, bool pressed);
std::string_view row_button_tooltip(const RowButton& button);
RowAction row_button_action(const RowButton& button);

// The footer: connected (the dot), the largest round-trip time of the watched streams, the status text.
bool footer_connected(const session::SessionStatus& status);
std::string footer_figure(const session::SessionStatus& status);
std::string footer_status_text(const session::SessionStatus& status);

// The avatar's initial: the name's first character in upper case ("ß" gives "SS"), "?" for an empty name;
// invalid UTF-8 shows U+FFFD.
std::string avatar_initial(std::string_view name);
// Per 8-bit sRGB channel: round(t·g + (1 − t)·c), clamped.
ui::Color32 mix_colors(ui::Color32 c, ui::Color32 g, float t);

}  // namespace tavimo::app
