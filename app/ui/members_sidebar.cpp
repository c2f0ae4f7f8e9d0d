/*
 * Draws the member sidebar in a wide and a compact form, along with the card and menu of each
 * participant. The panel stacks a header, a scrolling list and a footer, and the list shows
 * transmitting members above those in the room. Each member becomes a row; a click on the row or
 * its menu travels back up as an optional action, which draw_participant_row sends to the app.
 * Shapes and text are painted on the draw list inside rectangles reserved from the layout, so a
 * part's reserved height and its painted offsets must be changed together. The header only reports
 * a click, and the panel stores the new state.
 */
#include "app/ui/members_sidebar.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "app/theme/access_info.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/participant_row_painter.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "core/utf8.hpp"

namespace tavimo::app {

namespace {

namespace t = ui_texts;
using ui::Color32;
using ui::Rect;
using ui::Vec2;

ImVec2 sidebar_vec(Vec2 v) { return ImVec2(v.x, v.y); }
ImDrawList* sidebar_list() { return ImGui::GetWindowDrawList(); }
const theme::Palette& sidebar_palette(const ui::UiContext& ctx) { return theme::Palette::for_theme(ctx.theme()); }

// The next item of `size` at the cursor, without interaction.
Rect sidebar_allocate(Vec2 size) {
  // The rectangle is taken from the cursor before ItemSize moves it. Without ItemAdd no item is
  // registered, so ImGui's queries about the last item still refer to the one before.
  ImVec2 at = ImGui::GetCursorScreenPos();
  Rect r = Rect::from_size({at.x, at.y}, size);
  ImGui::ItemSize(ImRect(sidebar_vec(r.min), sidebar_vec(r.max)));
  return r;
}

// The gap is exact only while ItemSpacing is zero, since ImGui adds the spacing after the dummy as
// well; the panel and draw_member_list push zero for this.
void sidebar_space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Text through the draw list; `align` 0 left, 0.5 centre, 1 right of `pos.x`; recorded as a text run.
Rect sidebar_text(ui::UiContext& ctx, theme::FontFamily family, float size, Vec2 pos, Color32 color, std::string_view text,
                  float align = 0) {
  ImFont* font = theme::font_for(ctx, family, size);
  ImVec2 e = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  // Shifts the start by a share of the measured width: for a text 40 wide at x = 100, align 1
  // starts it at 60 and 0.5 at 80.
  pos.x -= e.x * align;
  sidebar_list()->AddText(font, size, sidebar_vec(pos), color.packed(), text.data(), text.data() + text.size());
  Rect r = Rect::from_size(pos, {e.x, e.y});
  ui::record_text_run(ctx, text, r, color);
  return r;
}

// A wrapping text line of the card in the layout.
void card_text(ui::UiContext& ctx, theme::FontFamily family, float size, Color32 color, std::string_view text) {
  ImFont* font = theme::font_for(ctx, family, size);
  // In a window that sizes itself to its content the available width can be close to zero at
  // first, and the floor of 220 keeps the text from wrapping into slivers. Measuring and drawing
  // must use the same wrap width, or the reserved rectangle would not fit the lines.
  float wrap = std::max(ImGui::GetContentRegionAvail().x, 220.0f);
  ImVec2 e = font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
  Rect r = sidebar_allocate({e.x, e.y});
  sidebar_list()->AddText(font, size, sidebar_vec(r.min), color.packed(), text.data(), text.data() + text.size(), wrap);
  ui::record_text_run(ctx, text, r, color);
}

void send_action(App& app, const std::optional<RowAction>& action, const ParticipantRow& row,
                 const session::SessionStatus& status) {
  if (action) send_row_action(app, *action, row, status);
}

}  // namespace

// The status pointer in the inputs must be set, as it is dereferenced unchecked; the three member
// lists may be null and then count as empty.
void members_sidebar_panel(App& app, ui::UiContext& ctx, const SidebarInputs& in) {
  const bool compact = in.compact;
  // The panel's frame lays its parts out without spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // A click flips the form: the compact sidebar stores true and becomes wide, the wide one stores
  // false.
  if (draw_sidebar_header(ctx, in.members ? in.members->size() : 0, compact)) app.user_settings.show_sidebar = compact;
  const float header = compact ? 70 : 51, footer = compact ? 62 : 42;
  // The list gets what header and footer leave: with 600 available, 507 in the wide form and 468
  // in the compact one. The child scope below raises a smaller height to 64, so in a very low
  // window the parts together exceed the available height.
  float height = std::max(in.available_height - header - footer, 36.0f);
  {
    ui::Frame frame;
    frame.inner_margin = compact ? 0 : 12;
    ui::ChildScope list(ctx, ui::Id("sidebar-members"), {ImGui::GetContentRegionAvail().x, std::max(height, 64.0f)}, true, frame);
    if (compact) ImGui::Indent(13);
    // Stands in for a missing list; being static, it outlives the references passed on.
    static const std::vector<session::MemberStatus> kNone;
    draw_member_list(app, ctx, compact, in.transmitting ? *in.transmitting : kNone, in.in_room ? *in.in_room : kNone,
                     *in.status);
    if (compact) ImGui::Unindent(13);
  }
  draw_sidebar_footer(ctx, *in.status, compact, in.border);
  ImGui::PopStyleVar();
}

// Returns whether the toggle was clicked and changes no setting itself. The band is reserved
// first, and everything after it is placed relative to its rectangle.
bool draw_sidebar_header(ui::UiContext& ctx, std::size_t count, bool compact) {
  const auto& p = sidebar_palette(ctx);
  Rect band = sidebar_allocate({ImGui::GetContentRegionAvail().x, compact ? 68.0f : 49.0f});
  Rect toggle;
  if (!compact) {
    sidebar_list()->AddRectFilled(sidebar_vec(band.min), sidebar_vec(band.max), p.surface.packed(), 11, ImDrawFlags_RoundCornersTop);
    sidebar_list()->AddLine(ImVec2(band.min.x, band.max.y - 0.5f), ImVec2(band.max.x, band.max.y - 0.5f), p.stroke.packed(), 1);
    theme::paint_sidebar_icon(ctx, "people", Rect::from_size({band.min.x + 16, band.min.y + 16}, {16, 16}));
    sidebar_text(ctx, theme::FontFamily::SidebarInterBold, 12, {band.min.x + 40, band.min.y + 16}, p.text, t::kParticipantsTitle);
    std::string n = std::to_string(count);
    float w = chip_width(ctx, n, 10, std::nullopt);
    // The chip stands at a fixed offset, not after the measured title. The title starts at 40, so
    // it has 111 points before it would run under the chip.
    Rect chip = Rect::from_size({band.min.x + 151, band.min.y + 16}, {w, 16.5f});
    sidebar_list()->AddRectFilled(sidebar_vec(chip.min), sidebar_vec(chip.max), p.surface_active.packed(), 9);
    paint_chip(ctx, chip, n, 10, 0x93C5FD, std::nullopt);
    toggle = Rect::from_size({band.max.x - 40, band.min.y + 12}, {24, 24});
  } else {
    toggle = Rect::from_size({band.center().x - 20, band.min.y + 12}, {40, 40});
    // The outline is inset by half its width so that it stays inside the toggle, and the radius of
    // 7.5 belongs to that smaller rectangle.
    sidebar_list()->AddRect(ImVec2(toggle.min.x + 0.5f, toggle.min.y + 0.5f), ImVec2(toggle.max.x - 0.5f, toggle.max.y - 0.5f),
                            p.stroke.packed(), 7.5f, 0, 1);
  }
  Vec2 c = toggle.center();
  theme::paint_sidebar_icon(ctx, compact ? "expand" : "collapse", {{c.x - 8, c.y - 8}, {c.x + 8, c.y + 8}});
  // The toggle lies inside the band already reserved, so the cursor is saved and put back around
  // interact; the list then starts below the band whatever interact does to the layout.
  ImVec2 cursor = ImGui::GetCursorScreenPos();
  // GetID brings in ImGui's current ID stack, so toggles drawn in different windows or ID scopes
  // do not share an id.
  ui::Response r = ui::interact(ctx, ui::Id("toggle").with(std::uint64_t{ImGui::GetID("")}), toggle, true);
  ImGui::SetCursorScreenPos(cursor);
  ctx.add_access_node(theme::sidebar_toggle_info(r, compact));
  if (r.hovered) {
    ui::TooltipScope tip(ctx);
    theme::hover_text_body(ctx, compact ? t::kExpandTip : t::kCollapseTip);
  }
  return r.clicked;
}

void sidebar_divider(ui::UiContext& ctx) {
  Rect r = sidebar_allocate({ImGui::GetContentRegionAvail().x, 1});
  sidebar_list()->AddLine(ImVec2(r.min.x, r.center().y), ImVec2(r.max.x, r.center().y), sidebar_palette(ctx).stroke.packed(), 1);
}

// Both kinds of heading reserve their own height: 21 for the live one, which must hold its count
// chip, and 17 for the other, whose count is plain text aligned to the right.
void draw_section_heading(ui::UiContext& ctx, std::string_view title, std::size_t count, bool live) {
  const auto& p = sidebar_palette(ctx);
  Rect r = sidebar_allocate({ImGui::GetContentRegionAvail().x, live ? 21.0f : 17.0f});
  if (live) {
    sidebar_list()->AddCircleFilled(ImVec2(r.min.x + 12, r.min.y + 10.5f), 4, theme::palette_color(p, 0xEF4444).packed(), 16);
    sidebar_heading_text(ctx, {r.min.x + 22, r.min.y + 2}, title, 11, 0xCBD5E1);
    std::string text = fmt::format(fmt::runtime(t::kActiveCount), count);
    float w = chip_width(ctx, text, 10, std::nullopt);
    // The chip ends 8 points before the right edge and grows to the left with its text: with the
    // edge at 300 and a width of 60 it runs from 232 to 292.
    Rect chip{{r.max.x - 8 - w, r.min.y}, {r.max.x - 8, r.min.y + 21}};
    sidebar_list()->AddRectFilled(sidebar_vec(chip.min), sidebar_vec(chip.max), theme::palette_color(p, 0x2A1C26).packed(), 4);
    sidebar_list()->AddRect(ImVec2(chip.min.x + 0.5f, chip.min.y + 0.5f), ImVec2(chip.max.x - 0.5f, chip.max.y - 0.5f),
                            theme::palette_color(p, 0x49222C).packed(), 3.5f, 0, 1);
    paint_chip(ctx, chip, text, 10, 0xF87171, std::nullopt);
  } else {
    sidebar_heading_text(ctx, {r.min.x + 8, r.min.y + 2}, title, 11, 0xCBD5E1);
    sidebar_text(ctx, theme::FontFamily::Proportional, 10, {r.max.x - 8, r.min.y + 2}, theme::palette_color(p, 0x94A3B8),
                 fmt::format(fmt::runtime(t::kInRoomCount), count), 1);
  }
}

void draw_member_list(App& app, ui::UiContext& ctx, bool compact, const std::vector<session::MemberStatus>& transmitting,
                      const std::vector<session::MemberStatus>& in_room, const session::SessionStatus& status) {
  // The gap goes between rows only, so three rows with a gap of 8 add 16, and an empty list adds
  // nothing. The index serves as ImGui id and starts at 0 in each list, which is why the callers
  // wrap each list in an id of its own.
  auto rows = [&](const std::vector<session::MemberStatus>& members, bool live, float gap) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) sidebar_space(gap);
      ImGui::PushID(static_cast<int>(i));
      draw_participant_row(app, ctx, status, members[i], compact, live);
      ImGui::PopID();
    }
  };
  // Sets the spacing to zero here too, so that the gaps hold for a caller that has not done so.
  // The pop at the end must stay paired with it on each path.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  if (!compact) {
    draw_section_heading(ctx, t::kTransmittingHeading, transmitting.size(), true);
    sidebar_space(8);
    // The wide form alone explains an empty transmitting list; the compact one just leaves its
    // gaps between the two dividers.
    if (transmitting.empty()) theme::body_text(ctx, t::kNobodyTransmitting);
    ImGui::PushID("live");
    rows(transmitting, true, 8);
    ImGui::PopID();
    sidebar_space(20);
    sidebar_divider(ctx);
    sidebar_space(12);
    draw_section_heading(ctx, t::kInRoomHeading, in_room.size(), false);
    sidebar_space(8);
    ImGui::PushID("room");
    rows(in_room, false, 6);
    ImGui::PopID();
  } else {
    sidebar_divider(ctx);
    sidebar_space(16);
    // The same two id scopes as in the wide form; without them the first live row and the first
    // room row would both have index 0 in one scope.
    ImGui::PushID("live");
    rows(transmitting, true, 12);
    ImGui::PopID();
    sidebar_space(16);
    sidebar_divider(ctx);
    sidebar_space(16);
    ImGui::PushID("room");
    rows(in_room, false, 10);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

// The compact footer has no room for the status text, so there the dot's colour alone tells
// whether the session is connected, with the figure centred below it. The wide one puts the text
// beside the dot and aligns the figure to the right edge.
void draw_sidebar_footer(ui::UiContext& ctx, const session::SessionStatus& status, bool compact, Color32 border) {
  const auto& p = sidebar_palette(ctx);
  Rect r = sidebar_allocate({ImGui::GetContentRegionAvail().x, compact ? 62.0f : 42.0f});
  Color32 dot = theme::palette_color(p, footer_connected(status) ? 0x34D399 : 0x64748B);
  Color32 muted = theme::palette_color(p, 0x94A3B8);
  std::string figure = footer_figure(status);
  if (!compact) {
    sidebar_list()->AddRectFilled(sidebar_vec(r.min), sidebar_vec(r.max), theme::palette_color(p, 0x181D28).packed(), 11, ImDrawFlags_RoundCornersBottom);
    sidebar_list()->AddLine(ImVec2(r.min.x, r.min.y + 0.5f), ImVec2(r.max.x, r.min.y + 0.5f), border.packed(), 1);
    sidebar_list()->AddCircleFilled(ImVec2(r.min.x + 16, r.min.y + 21), 4, dot.packed(), 16);
    sidebar_text(ctx, theme::FontFamily::Monospace, 11, {r.min.x + 26, r.min.y + 13}, muted, footer_status_text(status));
    sidebar_text(ctx, theme::FontFamily::Monospace, 11, {r.max.x - 12, r.min.y + 13}, muted, figure, 1);
  } else {
    float cx = r.center().x;
    sidebar_list()->AddLine(ImVec2(cx - 10, r.min.y + 16), ImVec2(cx + 10, r.min.y + 16), border.packed(), 1);
    sidebar_list()->AddCircleFilled(ImVec2(cx, r.min.y + 29), 4, dot.packed(), 16);
    sidebar_text(ctx, theme::FontFamily::Monospace, 8, {cx, r.min.y + 41}, muted, figure, 0.5f);
  }
}

void draw_participant_row(App& app, ui::UiContext& ctx, const session::SessionStatus& status,
                          const session::MemberStatus& member, bool compact, bool live) {
  // The status publishes no starting state of the own transmission yet.
  ParticipantRow row = participant_row(status, member, live, false);
  auto [action, session_id] = participant_row_with_menu(ctx, row, compact);
  (void)session_id;
  send_action(app, action, row, status);
}

// Paints the row and handles its context menu and tooltip. The returned action comes from the row
// itself or from the menu, and the menu's choice replaces the row's when both exist in one frame;
// it is empty when nothing was chosen.
std::pair<std::optional<RowAction>, std::uint64_t> participant_row_with_menu(ui::UiContext& ctx, const ParticipantRow& row,
                                                                             bool compact) {
  RowPaint painted = paint_participant_row(ctx, row, compact);
  std::optional<RowAction> action = painted.action;
  ui::Id menu_id = painted.response.id.with("menu");
  if (painted.response.secondary_clicked) {
    // The menu stays where it was opened.
    ImVec2 at = ImGui::GetMousePos();
    // Kept in the context's memory under the menu's id, because later frames must find the opening
    // position again after the mouse has moved on. Without a stored position the row's lower right
    // corner is used.
    ctx.memory().set(menu_id, Vec2{at.x, at.y});
    ui::MenuScope::open_menu(menu_id);
  }
  bool menu_open = false;
  {
    ui::MenuScope menu(ctx, menu_id, ctx.memory().get<Vec2>(menu_id).value_or(painted.response.rect.max));
    if (menu.open()) {
      menu_open = true;
      participant_card(ctx, row);
      if (auto [chosen, id] = participant_menu(ctx, row, compact); chosen) action = chosen;
    }
  }
  // The open menu already shows the card at its top, so the tooltip is held back to avoid a second
  // copy. The block above ends the menu scope before the tooltip's begins.
  if (painted.response.hovered && !menu_open) {
    ui::TooltipScope tip(ctx);
    participant_card(ctx, row);
  }
  return {action, row.session_id};
}

void participant_card(ui::UiContext& ctx, const ParticipantRow& row) {
  const auto& p = sidebar_palette(ctx);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  // An item of no height that makes the card at least 220 wide, the same floor card_text uses for
  // wrapping.
  ImGui::Dummy(ImVec2(220, 0));
  std::string name = core::to_valid_utf8(row.name);
  card_text(ctx, theme::FontFamily::InterSemiBold, 14, p.text, name);
  // The first match wins: self, then live, then watching. The user's own row therefore reads as
  // "you" even while live, and the next line keeps it out of red as well.
  const char* state = row.is_self ? t::kCardYou : row.live ? t::kCardLive : row.watching_me ? t::kCardWatchingYou : t::kCardInRoom;
  card_text(ctx, theme::FontFamily::Proportional, 12, row.live && !row.is_self ? p.red : p.text_weak, state);
  participant_badges(ctx, row);
  if (!row.metadata.empty()) card_text(ctx, theme::FontFamily::Proportional, 12, p.text_weak, row.metadata);
  ImGui::PopStyleVar();
}

void participant_badges(ui::UiContext& ctx, const ParticipantRow& row) {
  const auto& p = sidebar_palette(ctx);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  bool any = false;
  // Called before each badge. SameLine must be left out for the first one, or it would land beside
  // the state line above; a flag is needed because any of the badges may be missing.
  auto next = [&] {
    if (any) ImGui::SameLine();
    any = true;
  };
  if (row.guest) {
    next();
    theme::badge(ctx, 5, t::kCardGuest, 32);
  }
  std::optional<std::string> platform = row.platform_label;
  // The label carried by the row wins, and the client kind only fills in for a missing one. A kind
  // outside 0..2 leaves the platform empty and shows no badge.
  if (!platform) {
    switch (row.client_kind) {
      case 0: platform = t::kClientApp; break;
      case 1: platform = t::kClientWeb; break;
      case 2: platform = t::kClientWhip; break;
      default: break;
    }
  }
  if (platform) {
    next();
    theme::badge(ctx, 5, core::to_valid_utf8(*platform), 32);
  }
  if (row.device_tag) {
    next();
    card_text(ctx, theme::FontFamily::Proportional, 12, p.text_weak,
              fmt::format(fmt::runtime(t::kDeviceTag), core::to_valid_utf8(*row.device_tag)));
  }
  ImGui::PopStyleVar();
}

// Draws one button per entry and returns the clicked entry's action, or none. It must run inside
// an open MenuScope, as a click closes the current menu; the loop still draws the remaining
// entries for that frame.
std::pair<std::optional<RowAction>, std::uint64_t> participant_menu(ui::UiContext& ctx, const ParticipantRow& row,
                                                                    bool compact) {
  std::optional<RowAction> action;
  for (const MenuEntry& entry : participant_menu_entries(row, compact)) {
    ui::Response r = ui::button(ctx, entry.label);
    if (r.hovered && !entry.tooltip.empty()) {
      ui::TooltipScope tip(ctx);
      theme::hover_text_body(ctx, entry.tooltip);
    }
    if (r.clicked) {
      action = entry.action;
      ui::MenuScope::close_current();
    }
  }
  return {action, row.session_id};
}

void draw_watch_empty_state(ui::UiContext& ctx, bool compact_layout, bool sidebar_shown) {
  // At most 320 wide, and narrower when the window offers less.
  float width = std::min(ImGui::GetContentRegionAvail().x, 320.0f);
  ui::ChildScope child(ctx, ui::Id("watch-empty"), {width, 200});
  // The hint for a hidden sidebar appears only in the wide layout with the sidebar closed; the
  // other three combinations get the ordinary hint.
  theme::empty_state_panel(ctx, t::kWatchEmptyTitle,
                           compact_layout || sidebar_shown ? t::kWatchEmptyHint : t::kWatchEmptyHintHidden);
}

}  // namespace tavimo::app
