/*
 * Draws the page shown outside a room. draw_landing_page works out the column rectangles, fills
 * and draws the left column when the area is wide enough, then draws the join column, which
 * otherwise takes the whole area. Text drawn through landing_text does not move ImGui's layout, so
 * each column carries its own running y and sets the cursor before it hands over to a widget. The
 * larger gaps grow with the column's height and have a minimum.
 */
#include "app/ui/landing.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "core/version.hpp"
#include "platform/identity.hpp"

namespace tavimo::app {

namespace {

namespace t = ui_texts;

// Draws `text` (plain bytes) at `pos` and records it; returns its rectangle.
ui::Rect landing_text(ui::UiContext& ctx, ImFont* font, float size, ui::Vec2 pos, ui::Color32 color, std::string_view text) {
  // A string_view need not be terminated, so both calls below get the end pointer; without it
  // ImGui would read on to the next null byte.
  const char* b = text.data();
  const char* e = b + text.size();
  ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, b, e);
  ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(pos.x, pos.y), color.packed(), b, e);
  ui::Rect rect = ui::Rect::from_size(pos, {extent.x, extent.y});
  ui::record_text_run(ctx, text, rect, color);
  return rect;
}

// The bottom of the last layout item.
float landing_item_bottom() { return ImGui::GetItemRectMax().y; }

}  // namespace

LandingLayout landing_layout(const ui::Rect& area) {
  LandingLayout l;
  const float w = area.width();
  l.wide = w >= kLandingWideWidth;
  // In a narrow area the split falls on the left edge, so the join column spans everything and the
  // hero rectangles keep their defaults. An area 1200 wide is split 500 from the left.
  float split = area.min.x + (l.wide ? w * 5 / 12 : 0);
  if (l.wide) {
    l.hero_column = {area.min, {split, area.max.y}};
    l.hero_content = l.hero_column.shrink(48);
  }
  l.join_column = {{split, area.min.y}, area.max};
  l.join_content = l.join_column.shrink(l.wide ? 32 : 20);
  return l;
}

// The minimum is applied before rounding. For example, 100.3 * 32 = 3209.6 rounds to 3210, which
// gives 100.3125.
float landing_space(float value, float minimum) { return std::round(std::max(value, minimum) * 32) / 32; }
// A height of 700 gives 70; below 624 the minimum of 32 holds.
float hero_top_space(float height) { return landing_space((height - 560) / 2, 32); }
// A height of 800 gives 80; below 688 the minimum of 24 holds.
float hero_bottom_space(float height) { return landing_space((height - 640) / 2, 24); }
// A wide column 900 high gives 100; a narrow one gets 24 whatever its height.
float join_top_space(float height, bool wide) { return wide ? landing_space((height - 700) / 2, 24) : 24; }
float landing_card_width(float available) { return std::min(available, kLandingCardWidth); }

std::string landing_platform_line() {
  return fmt::format(fmt::runtime(t::kLandingPlatform), platform::platform_display_name());
}

ui::Rect brand_row(ui::UiContext& ctx, const theme::Palette& palette) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  ui::Rect tile = ui::Rect::from_size({at.x, at.y}, {32, 32});
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(tile.min.x, tile.min.y), ImVec2(tile.max.x, tile.max.y), palette.blue.packed(), 9);
  std::string_view word = t::kBrandName;
  ImFont* initial_font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 16);
  // Only the first byte is measured and drawn as the initial, so the brand name must begin with a
  // single-byte character.
  ImVec2 initial = initial_font->CalcTextSizeA(16, FLT_MAX, 0, word.data(), word.data() + 1);
  landing_text(ctx, initial_font, 16, {tile.center().x - initial.x / 2, tile.center().y - initial.y / 2}, palette.white,
               word.substr(0, 1));
  ImFont* title_font = theme::font_for_style(ctx, "Title");
  ImVec2 title = title_font->CalcTextSizeA(16, FLT_MAX, 0, word.data(), word.data() + word.size());
  ui::Rect name = landing_text(ctx, title_font, 16, {tile.max.x + 4, tile.center().y - title.y / 2}, palette.text, word);
  ui::Rect row{tile.min, {name.max.x, tile.max.y}};
  // The tile and texts went straight to the draw list, so the layout learns of the row here:
  // ItemSize moves the cursor past it and ItemAdd makes it the last item, with id 0 because it
  // takes no input.
  ImGui::ItemSize(ImRect(ImVec2(row.min.x, row.min.y), ImVec2(row.max.x, row.max.y)));
  ImGui::ItemAdd(ImRect(ImVec2(row.min.x, row.min.y), ImVec2(row.max.x, row.max.y)), 0);
  return row;
}

void landing_hero(ui::UiContext& ctx, const theme::Palette& palette, const ui::Rect& column) {
  const float x = column.min.x;
  const float h = column.height();
  ImGui::SetCursorScreenPos(ImVec2(x, column.min.y));
  // From here y is the top of the next element: each text returns its rectangle, and its bottom
  // plus a gap becomes the new y.
  float y = brand_row(ctx, palette).max.y + hero_top_space(h);
  ImFont* small = theme::font_for(ctx, theme::FontFamily::Proportional, 12);
  y = landing_text(ctx, small, 12, {x, y}, palette.link, t::kLandingEyebrow).max.y + 16;
  ImFont* headline = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 44);
  y = landing_text(ctx, headline, 44, {x, y}, palette.text, t::kLandingHeadline).max.y + 16;
  ImFont* body = theme::font_for_style(ctx, "body");
  y = landing_text(ctx, body, 14, {x, y}, palette.text_weak, t::kLandingPitch).max.y + 20;
  // The separator takes 6 points with its line in the middle.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, y + 3), ImVec2(column.max.x, y + 3),
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1);
  y += 6 + 16;
  for (const char* point : t::kLandingPoints) y = landing_text(ctx, body, 14, {x, y}, palette.text, point).max.y + 12;
  y += hero_bottom_space(h);
  // The texts above left the cursor at the brand row, so it must be moved to y before body_text
  // lays out the last line.
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  theme::body_text(ctx, landing_platform_line());
}

void landing_join_column(ui::UiContext& ctx, bool wide, const theme::Palette& palette, App& app, const ui::Rect& column) {
  const float x = column.min.x;
  float y = column.min.y;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  if (!wide) y = brand_row(ctx, palette).max.y + 16;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  app.panels().lobby_settings_strip(app, ctx);
  // The last item's bottom tells where the strip ended. The max keeps y from moving up when that
  // item lies higher, as the brand row would if the strip submitted nothing.
  y = std::max(y, landing_item_bottom()) + join_top_space(column.height(), wide);
  const float card = landing_card_width(column.width());
  // Centres the card: in a column 636 wide the card of 408 starts 114 points in, and in one
  // narrower than 408 the offset is zero.
  ImGui::SetCursorScreenPos(ImVec2(x + (column.width() - card) / 2, y));
  app.panels().lobby_card(app, ctx, card);
  y = std::max(y, landing_item_bottom()) + 32;
  std::string version = fmt::format(fmt::runtime(t::kLandingVersion), core::kVersion);
  ImFont* body = theme::font_for_style(ctx, "body");
  float width = body->CalcTextSizeA(14, FLT_MAX, 0, version.data(), version.data() + version.size()).x;
  ImGui::SetCursorScreenPos(ImVec2(x + (column.width() - width) / 2, y));
  theme::body_text(ctx, version);
  // Extends the layout 16 points below the version line.
  ImGui::Dummy(ImVec2(0, 16));
}

void draw_landing_page(App& app, ui::UiContext& ctx, const ui::Rect& area) {
  const theme::Palette& palette = theme::Palette::for_theme(ctx.theme());
  LandingLayout l = landing_layout(area);
  if (l.wide) {
    // Must come before landing_hero, as later shapes in the draw list cover earlier ones. The fill
    // takes the full column, while the text keeps to the shrunk rectangle.
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(l.hero_column.min.x, l.hero_column.min.y),
                                              ImVec2(l.hero_column.max.x, l.hero_column.max.y),
                                              palette.panel_fill.packed());
    landing_hero(ctx, palette, l.hero_content);
  }
  landing_join_column(ctx, l.wide, palette, app, l.join_content);
}

}  // namespace tavimo::app
