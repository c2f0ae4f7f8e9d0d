#pragma once
// The participants sidebar: header with the collapse toggle, the transmitting and in-room sections in the
// scroll area "sidebar-members", every row with its hover card and context menu, the connection footer;
// and the watch area's empty state that points to it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/participants.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::app {

class App;

struct SidebarInputs {
  ui::Color32 fill = ui::Color32::rgb(0x141822);
  ui::Color32 border = ui::Color32::rgb(0x252B3B);
  const std::vector<session::MemberStatus>* members = nullptr;  // list order
  bool compact = false;
  float available_height = 0;
  const std::vector<session::MemberStatus>* transmitting = nullptr;
  const std::vector<session::MemberStatus>* in_room = nullptr;
  const session::SessionStatus* status = nullptr;
};

void members_sidebar_panel(App& app, ui::UiContext& ctx, const SidebarInputs& in);
// Returns whether the toggle was clicked.
bool draw_sidebar_header(ui::UiContext& ctx, std::size_t count, bool compact);
void draw_member_list(App& app, ui::UiContext& ctx, bool compact, const std::vector<session::MemberStatus>& transmitting,
                      const std::vector<session::MemberStatus>& in_room, const session::SessionStatus& status);
void draw_section_heading(ui::UiContext& ctx, std::string_view title, std::size_t count, bool live);
void sidebar_divider(ui::UiContext& ctx);
void draw_sidebar_footer(ui::UiContext& ctx, const session::SessionStatus& status, bool compact, ui::Color32 border);
void draw_participant_row(App& app, ui::UiContext& ctx, const session::SessionStatus& status,
                          const session::MemberStatus& member, bool compact, bool live);
// At most one action a frame: the last clicked icon button's, replaced by the menu's.
std::pair<std::optional<RowAction>, std::uint64_t> participant_row_with_menu(ui::UiContext& ctx, const ParticipantRow& row,
                                                                             bool compact);
void participant_card(ui::UiContext& ctx, const ParticipantRow& row);
void participant_badges(ui::UiContext& ctx, const ParticipantRow& row);
std::pair<std::optional<RowAction>, std::uint64_t> participant_menu(ui::UiContext& ctx, const ParticipantRow& row,
                                                                    bool compact);
void draw_watch_empty_state(ui::UiContext& ctx, bool compact_layout, bool sidebar_shown);

}  // namespace tavimo::app
