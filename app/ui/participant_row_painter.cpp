/*
 * Paints one participant as a full-width row or, in compact mode, as a 40 wide avatar column.
 * paint_participant_row() takes the box from participant_row_size(), senses the icon buttons and
 * then the row, and paints last, at fixed offsets from the box's corner through the window's draw
 * list. Sizes, hit areas and painted shapes repeat the same offsets, so a change to one has to be
 * carried to the others. Nothing is kept between frames: the row's response and the clicked
 * button's action go back to the caller in RowPaint.
 */
#include "app/ui/participant_row_painter.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <string>

#include "app/theme/access_info.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/viewport.hpp"
#include "core/utf8.hpp"

namespace tavimo::app {

namespace {

namespace t = ui_texts;
using ui::Color32;
using ui::Rect;
using ui::Vec2;

ImVec2 row_vec(Vec2 v) { return ImVec2(v.x, v.y); }
Color32 row_code(const theme::Palette& p, std::uint32_t code) { return theme::palette_color(p, code); }
ImDrawList* row_list() { return ImGui::GetWindowDrawList(); }

void row_fill(const Rect& r, Color32 c, float rounding) { row_list()->AddRectFilled(row_vec(r.min), row_vec(r.max), c.packed(), rounding); }
void row_border(const Rect& r, Color32 c, float rounding, float width = 1) {
  // ImGui centres a stroke on its path, so the path moves in by half the width to keep the stroke
  // inside `r`. Width 2 with rounding 5 gives an inset of 1 and a radius of 4.
  float h = width / 2;
  row_list()->AddRect(ImVec2(r.min.x + h, r.min.y + h), ImVec2(r.max.x - h, r.max.y - h), c.packed(),
                      std::max(rounding - h, 0.0f), 0, width);
}

Vec2 row_text_size(ImFont* font, float size, std::string_view text) {
  // The end pointer is passed because a string_view need not be null-terminated; FLT_MAX with wrap
  // 0 measures without wrapping.
  ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  return {s.x, s.y};
}

// Text of other members as plain bytes through the draw list, recorded as a text run.
Rect row_text(ui::UiContext& ctx, ImFont* font, float size, Vec2 pos, Color32 color, std::string_view text) {
  row_list()->AddText(font, size, row_vec(pos), color.packed(), text.data(), text.data() + text.size());
  // This is the full extent of the text, even where a clip rectangle cuts the drawing. Callers
  // that place something after the text must limit the width themselves.
  Rect rect = Rect::from_size(pos, row_text_size(font, size, text));
  ui::AccessNode node;
  node.role = ui::AccessRole::Label;
  node.label = std::string(text);
  node.rect = rect;
  node.id = ui::Id("text").with(text);
  node.text_color = color;
  node.font = std::string(font->GetDebugName());
  ctx.add_access_node(std::move(node));
  return rect;
}

// The look of a client kind's chip. The icon is more than decoration: its presence widens the chip
// by 16 and selects the font.
struct KindStyle {
  const char* label;
  std::optional<std::string_view> icon;
  std::uint32_t fill, text;
};
KindStyle kind_style(std::uint8_t kind) {
  switch (kind) {
    case 0: return {t::kKindApp, "screen", 0x1C2B40, 0x93C5FD};
    case 1: return {t::kKindWeb, "web", 0x1C2B40, 0x93C5FD};
    case 2: return {t::kKindWhip, "whip", 0x32243F, 0xD8B4FE};
    // Any other value gets the neutral look without an icon, so an unexpected kind still paints.
    default: return {t::kKindUnknown, std::nullopt, 0x181D28, 0x94A3B8};
  }
}
// Kind 2 has its own border; the others, unknown ones included, share one.
std::uint32_t kind_border(std::uint8_t kind) { return kind == 2 ? 0x62398A : 0x294775; }

// Draws the glyph around centre `c`. The indices are those paint_row_buttons() maps to request
// modes: 0 is an eye for Watch, 1 a gamepad for Play, and anything else a mouse for Control.
void paint_row_glyph(int index, Vec2 c, Color32 color) {
  ImDrawList* list = row_list();
  const ImU32 col = color.packed();
  const float w = 1.4f;
  auto polyline = [&](const std::vector<Vec2>& pts) {
    std::vector<ImVec2> im;
    for (auto p : pts) im.push_back(row_vec(p));
    list->AddPolyline(im.data(), static_cast<int>(im.size()), col, 0, w);
  };
  switch (index) {
    case 0:
      // Two half ellipses, upper then lower, meet at the sides to form an outline 15 wide and 9
      // high.
      polyline(circle_points(c, 7.5f, -1, 4.5f, 0, 16));
      polyline(circle_points(c, 7.5f, 1, 4.5f, 0, 16));
      list->AddCircleFilled(row_vec(c), 2.2f, col, 12);
      break;
    case 1:
      list->AddRect(ImVec2(c.x - 8, c.y - 4.5f), ImVec2(c.x + 8, c.y + 4.5f), col, 4, 0, w);
      list->AddLine(ImVec2(c.x - 5.5f, c.y), ImVec2(c.x - 1.5f, c.y), col, w);
      list->AddLine(ImVec2(c.x - 3.5f, c.y - 2), ImVec2(c.x - 3.5f, c.y + 2), col, w);
      list->AddCircleFilled(ImVec2(c.x + 3, c.y - 1.2f), 1.1f, col, 8);
      list->AddCircleFilled(ImVec2(c.x + 5.2f, c.y + 1.2f), 1.1f, col, 8);
      break;
    default:
      list->AddRect(ImVec2(c.x - 4.5f, c.y - 6.5f), ImVec2(c.x + 4.5f, c.y + 6.5f), col, 4, 0, w);
      list->AddLine(ImVec2(c.x, c.y - 6.5f), ImVec2(c.x, c.y - 2), col, w);
      break;
  }
}

void row_tooltip(ui::UiContext& ctx, std::string_view text) {
  ui::TooltipScope tip(ctx);
  theme::hover_text_body(ctx, text);
}

// Carries a button from the sensing pass to the painting pass, so it is painted at the very
// rectangle that was hit-tested.
struct SensedButton {
  RowButton button;
  Rect rect;
  ui::Response response;
};

// Where the expanded live row's icon buttons sit: 6 after the kind chip, 26 × 21, 4 apart.
float row_buttons_left(ui::UiContext& ctx, const ParticipantRow& row, float x0) {
  KindStyle kind = kind_style(row.client_kind);
  // The chip must be measured with the same size and icon as in paint_expanded_row(), or the
  // buttons drift away from it. A chip 70 wide puts the first button at x0 + 133.
  return x0 + 57 + chip_width(ctx, kind.label, 10, kind.icon) + 6;
}

// The buttons sense before the row, so the row under them does not take their pointer.
std::vector<SensedButton> sense_row_buttons(ui::UiContext& ctx, const ParticipantRow& row, ui::Id row_id, float x, float y0) {
  std::vector<SensedButton> out;
  ImVec2 cursor = ImGui::GetCursorScreenPos();
  for (const RowButton& b : row_buttons(row)) {
    // Same top and height as the kind chip. Starting from x, the buttons sit at x, x + 30 and so
    // on.
    Rect rect = Rect::from_size({x, y0 + 61.5f}, {26, 21});
    x += 26 + 4;
    // The row's id is mixed in so that the same button in two rows does not share an id.
    ui::Id id = ui::Id("row-icon").with(std::uint64_t(b.index)).with(row_id.value());
    out.push_back({b, rect, ui::interact(ctx, id, rect, true)});
    // Puts the cursor back after each button, so sensing leaves the row's own layout position
    // unchanged.
    ImGui::SetCursorScreenPos(cursor);
  }
  return out;
}

// Paints the sensed buttons; the last click of the frame wins.
std::optional<RowAction> paint_row_buttons(ui::UiContext& ctx, const theme::Palette& p,
                                           const std::vector<SensedButton>& buttons, float y0) {
  std::optional<RowAction> action;
  for (const auto& [b, rect, r] : buttons) {
    auto node = theme::watch_request_button_info(
        r, b.index == 0 ? theme::RequestMode::Watch : b.index == 1 ? theme::RequestMode::Play : theme::RequestMode::Control,
        b.active, b.pending);
    node.selected = b.active;
    ctx.add_access_node(std::move(node));
    RowButtonColors c = row_button_colors(p, b, r.hovered, r.pressed);
    row_fill(rect, c.fill, 5);
    row_border(rect, c.border, 5);
    float cx = rect.center().x;
    // 72 is the middle of the button: 61.5 plus half of 21.
    paint_row_glyph(b.index, {cx, y0 + 72}, c.glyph);
    if (b.active) row_list()->AddLine(ImVec2(cx - 3, y0 + 80.5f), ImVec2(cx + 3, y0 + 80.5f), c.glyph.packed(), 1.5f);
    // The focus ring is painted after the normal border and twice as wide, so it covers it.
    if (r.has_focus) row_border(rect, row_code(p, 0x2563EB), 5, 2);
    if (b.pending) row_list()->AddCircleFilled(ImVec2(rect.max.x - 3, y0 + 64.5f), 2.5f, row_code(p, 0xFBBF24).packed(), 12);
    if (r.hovered) {
      ctx.send_viewport_command(ui::viewport::SetCursorIcon{ui::CursorIcon::PointingHand});
      row_tooltip(ctx, row_button_tooltip(b));
    }
    if (r.clicked) action = row_button_action(b);
  }
  return action;
}

// Paints the full-width shape. `buttons` must come from sense_row_buttons() for the same row and
// frame; `action` is written just when one of them was clicked.
void paint_expanded_row(ui::UiContext& ctx, const theme::Palette& p, const ParticipantRow& row, const Rect& box,
                        const std::vector<SensedButton>& buttons, std::optional<RowAction>& action) {
  const float x0 = box.min.x, y0 = box.min.y, w = box.width(), h = box.height();
  row_fill(box, p.surface, 8);
  // Watching takes precedence over live, so a live row being watched gets the active border.
  if (row.watching) row_border(box, p.surface_active, 8);
  else if (row.live) row_border(box, p.stroke, 8);

  const float s = row.live ? 36 : 32;
  // A live row pins its 36 avatar to the top; the others centre a 32 one, 13 down in a row 58 high
  // and 9 down in one 50 high.
  Vec2 avatar = row.live ? Vec2{x0 + 11, y0 + 11} : Vec2{x0 + 9, y0 + (h - 32) / 2};
  paint_avatar(ctx, Rect::from_size(avatar, {s, s}), row, false);

  const float X = row.live ? 57 : 51, Y = row.live ? 11 : 9;
  const float reserve = row.live || row.watching_me ? 86 : 12;
  // Width left for the name, at least 12. A live row 240 wide gives 240 - 57 - 86 = 97, which ends
  // the name 7 before the live pill.
  const float R = std::max(w - X - reserve, 12.0f);
  std::string name = core::to_valid_utf8(row.name);
  if (row.is_self) name += t::kYouSuffix;
  ImFont* name_font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 12);
  row_list()->PushClipRect(ImVec2(x0 + X, y0 + Y), ImVec2(x0 + X + R, y0 + Y + 16), true);
  Rect name_rect = row_text(ctx, name_font, 12, {x0 + X, y0 + Y}, p.text, name);
  row_list()->PopClipRect();
  if (row.guest) {
    // The icon follows the name, but `name_rect` is unclipped, so the width is capped. With R =
    // 97, a name 60 wide puts the icon 64 into the column, and one 200 wide puts it at 81 + 4 =
    // 85.
    float gx = x0 + X + std::min(name_rect.width(), std::max(R - 16, 0.0f)) + 4;
    theme::paint_sidebar_icon(ctx, "guest", Rect::from_size({gx, y0 + Y}, {14, 14}));
  }

  if (!row.live) {
    ImFont* small = theme::font_for(ctx, theme::FontFamily::Proportional, 10);
    row_text(ctx, small, 10, {x0 + 51, y0 + 29}, row_code(p, 0x94A3B8), row.guest ? t::kGuestLine : t::kMemberLine);
    // One chip at most: watching this member hides the mark that the member is watching you.
    const char* state = row.watching ? t::kWatchingChip : row.watching_me ? t::kWatchingYou : nullptr;
    if (state) {
      float c = chip_width(ctx, state, 9, "eye");
      Rect chip{{x0 + w - 9 - c, y0 + (h - 19) / 2}, {x0 + w - 9, y0 + (h + 19) / 2}};
      row_fill(chip, row_code(p, 0x164C3B), 4);
      row_border(chip, row_code(p, 0x164C3B), 4);
      paint_chip(ctx, chip, state, 9, 0x34D399, "eye");
    }
    // What follows belongs to live rows, so a row that is not live leaves `action` untouched.
    return;
  }

  Rect pill{{x0 + w - 79, y0 + 11}, {x0 + w - 11, y0 + 26}};
  row_fill(pill, row_code(p, 0xDC2626), 4);
  paint_chip(ctx, pill, t::kLive, 10, 0xFFFFFF, "live-dot");

  ImFont* mono = theme::font_for(ctx, theme::FontFamily::Monospace, 11);
  // Long metadata is cut at the right margin instead of running out of the row.
  row_list()->PushClipRect(ImVec2(x0 + 57, y0 + 30.5f), ImVec2(x0 + w - 11, y0 + 47.5f), true);
  if (!row.metadata.empty()) {
    theme::paint_sidebar_icon(ctx, "qualityBlue", Rect::from_size({x0 + 57, y0 + 33}, {12, 12}));
    // Starts 14 further right than the waiting text, past the 12 wide icon and a gap of 2.
    row_text(ctx, mono, 11, {x0 + 71, y0 + 30.5f}, row_code(p, 0xE2E8F0), row.metadata);
  } else {
    row_text(ctx, mono, 11, {x0 + 57, y0 + 30.5f}, row_code(p, 0xE2E8F0), t::kAwaitingMetadata);
  }
  row_list()->PopClipRect();
  row_list()->AddLine(ImVec2(x0 + 57, y0 + 51), ImVec2(x0 + w - 11, y0 + 51), p.stroke.packed(), 1);

  KindStyle kind = kind_style(row.client_kind);
  // Has to match the measurement in row_buttons_left(), which placed the buttons after this chip.
  float kw = chip_width(ctx, kind.label, 10, kind.icon);
  Rect chip = Rect::from_size({x0 + 57, y0 + 61.5f}, {kw, 21});
  row_fill(chip, row_code(p, kind.fill), 4);
  row_border(chip, row_code(p, kind_border(row.client_kind)), 4);
  paint_chip(ctx, chip, kind.label, 10, kind.text, kind.icon);

  // Your own row gets neither the request buttons nor the mark of a member watching you.
  if (!row.is_self) {
    if (auto a = paint_row_buttons(ctx, p, buttons, y0)) action = a;
    if (row.watching_me) {
      Rect mark = Rect::from_size({x0 + w - 35, y0 + 62.5f}, {24, 19});
      row_fill(mark, row_code(p, 0x164C3B), 4);
      row_border(mark, row_code(p, 0x164C3B), 4);
      Vec2 c = mark.center();
      theme::paint_sidebar_icon(ctx, "eye", {{c.x - 6, c.y - 6}, {c.x + 6, c.y + 6}});
      // A plain geometric test without an item of its own, so the mark does not take the pointer
      // from the row.
      if (ImGui::IsMouseHoveringRect(row_vec(mark.min), row_vec(mark.max))) row_tooltip(ctx, t::kWatchingYou);
    }
  }
}

void paint_compact_row(ui::UiContext& ctx, const theme::Palette& p, const ParticipantRow& row, const Rect& box) {
  const float x0 = box.min.x, y0 = box.min.y;
  const float s = row.live ? 40 : 36;
  // Centred in the 40 wide column: a live avatar fills it, the smaller one is inset by 2.
  paint_avatar(ctx, Rect::from_size({x0 + (40 - s) / 2, y0}, {s, s}), row, true);
  if (!row.live) return;
  KindStyle kind = kind_style(row.client_kind);
  float tw = chip_width(ctx, kind.label, 9, std::nullopt);
  // The watching dot reaches 10 past the tag (centre at 7, radius 3), so both are centred as a
  // group. A tag 24 wide gives u = 34, which starts at x0 + 3 and ends at x0 + 37.
  float u = row.watching ? tw + 10 : tw;
  Rect tag = Rect::from_size({x0 + (40 - u) / 2, y0 + 44}, {tw, 15.5f});
  row_fill(tag, row_code(p, kind.fill), 4);
  row_border(tag, row_code(p, kind_border(row.client_kind)), 4);
  paint_chip(ctx, tag, kind.label, 9, kind.text, std::nullopt);
  if (row.watching) row_list()->AddCircleFilled(ImVec2(tag.max.x + 7, tag.center().y), 3, row_code(p, 0x34D399).packed(), 12);
}

}  // namespace

// The heights follow from the painters' offsets. A compact live row is the tag's top at 44 plus
// its height of 15.5, and the expanded live row leaves 10 below the buttons, which end at 82.5.
// Compact rows ignore the available width.
ui::Vec2 participant_row_size(const ParticipantRow& row, bool compact, float available_width) {
  if (compact) return row.live ? Vec2{40, 59.5f} : Vec2{40, 36};
  return {available_width, row.live ? 92.5f : row.is_self ? 50.0f : 58.0f};
}

RowPaint paint_participant_row(ui::UiContext& ctx, const ParticipantRow& row, bool compact) {
  const theme::Palette& p = theme::Palette::for_theme(ctx.theme());
  ImVec2 at = ImGui::GetCursorScreenPos();
  Vec2 size = participant_row_size(row, compact, ImGui::GetContentRegionAvail().x);
  Rect box = Rect::from_size({at.x, at.y}, size);
  // ImGui::GetID takes the current ID stack into account, so the same session drawn under another
  // ID scope gets a separate id.
  ui::Id row_id = ui::Id("participant-row").with(row.session_id).with(std::uint64_t{ImGui::GetID("")});
  RowPaint out;
  out.session_id = row.session_id;
  std::vector<SensedButton> buttons;
  // Compact rows have no buttons, so their `action` stays empty.
  if (!compact) buttons = sense_row_buttons(ctx, row, row_id, row_buttons_left(ctx, row, box.min.x), box.min.y);
  out.response = ui::interact(ctx, row_id, box, true);
  ctx.add_access_node(theme::sidebar_row_info(out.response, row.name));
  // A row scrolled out of view is still sensed and has its access node; just the painting, and
  // with it the buttons' nodes and actions, is skipped.
  if (!ImGui::IsRectVisible(row_vec(box.min), row_vec(box.max))) return out;
  ImVec2 after = ImGui::GetCursorScreenPos();
  if (compact) paint_compact_row(ctx, p, row, box);
  else paint_expanded_row(ctx, p, row, box, buttons, out.action);
  // Painting may move the cursor, so it returns to where sensing the row left it and the next row
  // is placed the same way whether or not this one was painted.
  ImGui::SetCursorScreenPos(after);
  return out;
}

// Paints the initial on a rounded tile, with corner badges. Both row shapes use it; in compact
// mode it also carries marks that the expanded row shows beside the name.
void paint_avatar(ui::UiContext& ctx, const Rect& r, const ParticipantRow& row, bool compact) {
  const theme::Palette& p = theme::Palette::for_theme(ctx.theme());
  const bool whip = row.client_kind == 2;
  const bool live_compact = row.live && compact;
  row_fill(r, row_code(p, whip ? 0x3D205B : row.is_self ? 0x193360 : 0x1E293B), live_compact ? 8 : 6);
  // The first match decides: live in compact mode, then kind 2, then your own row. The fill above
  // has no live case, so a live compact tile differs by its border and rounding.
  row_border(r, row_code(p, live_compact ? 0x9B353D : whip ? 0x62398A : row.is_self ? 0x294775 : 0x334155),
             live_compact ? 8 : 6);
  std::string initial = avatar_initial(row.name);
  ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 12);
  Vec2 size = row_text_size(font, 12, initial);
  row_text(ctx, font, 12, r.center() - size * 0.5f, row_code(p, whip ? 0xE9D5FF : row.is_self ? 0x93C5FD : 0xCBD5E1),
           initial);
  const Color32 badge_fill = Color32::rgb(0x0A0E15);
  if (row.live) {
    // An 18 × 18 badge that overhangs the avatar's lower right corner by 4.
    Rect badge{{r.max.x - 14, r.max.y - 14}, {r.max.x + 4, r.max.y + 4}};
    row_fill(badge, badge_fill, 4);
    row_border(badge, p.stroke, 4);
    theme::paint_sidebar_icon(ctx, whip ? "screenWhip" : "screen", badge.shrink(3));
    if (compact) row_list()->AddCircleFilled(row_vec(r.min), 4.5f, p.red.packed(), 16);
  } else if (compact) {
    ImVec2 dot(r.max.x - 2, r.max.y - 2);
    // The larger disc in the panel's colour leaves a ring of 2 around the status dot, which sets
    // it off from the avatar.
    row_list()->AddCircleFilled(dot, 5, p.panel_fill.packed(), 16);
    row_list()->AddCircleFilled(dot, 3, (row.watching_me ? p.green_text : p.text_muted).packed(), 12);
  }
  // The compact shape has no name to put the guest icon after, so it goes on the upper right
  // corner.
  if (compact && row.guest) {
    Rect badge{{r.max.x - 12, r.min.y - 4}, {r.max.x + 4, r.min.y + 12}};
    row_fill(badge, badge_fill, 4);
    row_border(badge, Color32::rgb(0x715024), 4);
    theme::paint_sidebar_icon(ctx, "guest", badge.shrink(3));
  }
}

// Picks the font from the icon, without one included. chip_width() and paint_chip() both come
// here, so the measured text is the drawn text as long as they get the same size and icon.
ChipFont chip_font(ui::UiContext& ctx, float size, std::optional<std::string_view> icon) {
  theme::FontFamily family = !icon                  ? theme::FontFamily::SidebarMonoBold
                             : *icon == "eye"       ? theme::FontFamily::Monospace
                             : *icon == "live-dot"  ? theme::FontFamily::SidebarInterBold
                                                    : theme::FontFamily::JetBrainsMonoMedium;
  return {theme::font_for(ctx, family, size), size};
}

float chip_width(ui::UiContext& ctx, std::string_view text, float size, std::optional<std::string_view> icon) {
  ChipFont f = chip_font(ctx, size, icon);
  // 12 is the padding, 6 a side, and 16 an icon of 12 with a gap of 4. Text 40 wide needs 52, or
  // 68 with an icon.
  return row_text_size(f.font, f.size, text).x + 12 + (icon ? 16 : 0);
}

void paint_chip(ui::UiContext& ctx, const Rect& rect, std::string_view text, float size, std::uint32_t code,
                std::optional<std::string_view> icon) {
  const theme::Palette& p = theme::Palette::for_theme(ctx.theme());
  ChipFont f = chip_font(ctx, size, icon);
  Vec2 extent = row_text_size(f.font, f.size, text);
  const float slot = icon ? 16 : 0;
  const Vec2 c = rect.center();
  // Centres icon and text as one group: in a chip 68 wide holding 40 of text the group is 56 and
  // starts 6 in. In a rectangle not sized by chip_width(), such as the live pill, the margins vary
  // instead.
  const float m = c.x - (extent.x + slot) / 2;
  if (icon && *icon == "live-dot") row_list()->AddCircleFilled(ImVec2(m + 6, c.y), 3, Color32{255, 255, 255, 255}.packed(), 12);
  else if (icon) theme::paint_sidebar_icon(ctx, *icon, {{m, c.y - 6}, {m + 12, c.y + 6}});
  row_text(ctx, f.font, f.size, {m + slot, c.y - extent.y / 2}, row_code(p, code), text);
}

// Gives code outside this unit's local helpers the same text path, so headings are recorded as
// label nodes too. `position` is the text's upper left corner.
void sidebar_heading_text(ui::UiContext& ctx, Vec2 position, std::string_view text, float size, std::uint32_t code) {
  const theme::Palette& p = theme::Palette::for_theme(ctx.theme());
  row_text(ctx, theme::font_for(ctx, theme::FontFamily::SidebarInterBold, size), size, position, row_code(p, code), text);
}

std::vector<Vec2> circle_points(Vec2 centre, float rx, float sign, float ry, int first, int last) {
  std::vector<Vec2> out;
  for (int i = first; i <= last; ++i) {
    double a = i * std::numbers::pi / 16;
    out.push_back({static_cast<float>(centre.x + rx * std::cos(a)), static_cast<float>(centre.y + sign * ry * std::sin(a))});
  }
  return out;
}

}  // namespace tavimo::app
