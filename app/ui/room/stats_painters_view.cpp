/*
 * Paints the statistics rows, history chart and bitrate line with ImGui. Each row or chart first
 * reserves its space with a dummy item, then draws into the returned rectangle through the
 * window's draw list. Draw-list text is not a widget, so the text painters also add an access node
 * with the same text, rectangle and colour. Fonts can be absent, and each painter checks for that
 * before measuring.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/ui/room/stats_painters.hpp"
#include "app/ui/room/text_fit.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"

namespace tavimo::ui::room {
namespace {

ImVec2 to_im(Vec2 v) { return {v.x, v.y}; }

// May return null; callers must test the result before passing it to text_size or paint_text,
// which dereference it or hand it on unchecked.
ImFont* stats_font(UiContext& ctx, float size, bool monospace, bool bold) {
  using theme::FontFamily;
  const FontFamily family = monospace ? (bold ? FontFamily::SidebarMonoBold : FontFamily::Monospace)
                                      : (bold ? FontFamily::InterSemiBold : FontFamily::Proportional);
  return theme::font_for(ctx, family, size);
}

// Passes both ends of the text because a string_view need not be null-terminated. A wrap of 0
// means a single unwrapped line.
Vec2 text_size(ImFont* font, float size, std::string_view text, float wrap = 0.0f) {
  const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
  return {s.x, s.y};
}

// `left_centre` is the middle of the text's left edge, so rows can align different fonts on one
// centre line. The top is found by subtracting half the measured height.
void paint_text(UiContext& ctx, Vec2 left_centre, std::string_view text, ImFont* font, float size, Color32 colour) {
  const Vec2 s = text_size(font, size, text);
  const Vec2 top_left{left_centre.x, left_centre.y - s.y / 2};
  ImGui::GetWindowDrawList()->AddText(font, size, to_im(top_left), colour.packed(), text.data(),
                                      text.data() + text.size());
  AccessNode node;
  node.role = AccessRole::Label;
  node.label = std::string(text);
  node.rect = Rect::from_size(top_left, s);
  node.text_color = colour;
  ctx.add_access_node(std::move(node));
}

Rect allocate(Vec2 size) {
  // The position is read before Dummy, which moves the cursor past the reserved space.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size.x, size.y));
  return Rect::from_size({at.x, at.y}, size);
}

}  // namespace

void stats_text(UiContext& ctx, Vec2 at, std::string_view text, float size, std::uint32_t code, bool monospace,
                bool bold) {
  ImFont* font = stats_font(ctx, size, monospace, bold);
  if (!font) return;
  paint_text(ctx, at, text, font, size, stats_color(ctx.theme(), code));
}

// The label goes at the left edge and the value against the right. The value is elided to its
// share of the row; without the monospace font only the label is drawn.
void stat_row_inline(UiContext& ctx, std::string_view label, std::string_view value, std::uint32_t code) {
  const float width = ImGui::GetContentRegionAvail().x;
  const Rect row = allocate({width, 16});
  const float mid = row.center().y;
  stats_text(ctx, {row.min.x, mid}, label, 11, 0xC2C6D6, false, false);
  ImFont* mono = stats_font(ctx, 11, true, false);
  if (!mono) return;
  const TextMeasure measure = [mono](std::string_view t, float size, bool) { return text_size(mono, size, t).x; };
  const std::string shown = elide_to_width(measure, value, kInlineValueShare * row.width(), 11, true);
  // Measured again after eliding, so the shortened text still ends exactly at the right edge.
  const float w = text_size(mono, 11, shown).x;
  paint_text(ctx, {row.max.x - w, mid}, shown, mono, 11, stats_color(ctx.theme(), code));
}

void stat_row(UiContext& ctx, std::string_view label, std::string_view value, std::uint32_t code) {
  ImFont* mono = stats_font(ctx, 11, true, false);
  const float width = ImGui::GetContentRegionAvail().x;
  // The null test comes first, which keeps text_size from receiving a missing font. A value of
  // width 200 in 300 available exceeds the limit of 174 and takes the two-line form below.
  if (!mono || stat_row_fits_inline(text_size(mono, 11, value).x, width)) {
    stat_row_inline(ctx, label, value, code);
    return;
  }
  const Vec2 wrapped = text_size(mono, 11, value, width);
  // The extra 18 holds the label line; the value starts right below it and may wrap over several
  // lines at the full width.
  const Rect row = allocate({width, wrapped.y + 18});
  stats_text(ctx, {row.min.x, row.min.y + 8}, label, 11, 0xC2C6D6, false, false);
  const Color32 colour = stats_color(ctx.theme(), code);
  ImGui::GetWindowDrawList()->AddText(mono, 11, ImVec2(row.min.x, row.min.y + 18), colour.packed(), value.data(),
                                      value.data() + value.size(), width);
  // The node is built here because paint_text neither wraps nor places text by its top edge. It
  // carries the full value, whereas the inline form reports the elided one.
  AccessNode node;
  node.role = AccessRole::Label;
  node.label = std::string(value);
  node.rect = Rect::from_size({row.min.x, row.min.y + 18}, wrapped);
  node.text_color = colour;
  ctx.add_access_node(std::move(node));
}

void history_chart(UiContext&, std::optional<std::span<const std::optional<float>>> history, Color32 line,
                   float height, bool fill) {
  // Space is reserved even without a history, so the layout below does not shift when one arrives.
  const Rect chart = allocate({ImGui::GetContentRegionAvail().x, height});
  if (!history) return;
  const ChartGeometry g = history_chart_geometry(chart, *history, fill);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 top = chart_fill_color(line).packed();
  // Same colour with zero alpha, so the fill fades downward in opacity alone without changing hue.
  const ImU32 clear = line.with_alpha(0).packed();
  for (std::size_t i = 0; i < g.segments.size(); ++i) {
    if (fill) {
      // Geometry adds one fill per segment when `fill` is set, so both lists share this index.
      const auto& q = g.fills[i];
      draw->PrimReserve(6, 4);
      const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
      // Read after PrimReserve, which may start a new vertex offset and reset the index, and
      // before the vertex writes, which advance it.
      const auto base = static_cast<ImDrawIdx>(draw->_VtxCurrentIdx);
      draw->PrimWriteVtx(to_im(q[0]), uv, top);
      draw->PrimWriteVtx(to_im(q[1]), uv, top);
      draw->PrimWriteVtx(to_im(q[2]), uv, clear);
      draw->PrimWriteVtx(to_im(q[3]), uv, clear);
      // Two triangles, 0-1-2 and 0-2-3, cover the quadrilateral; the counts must match the 6
      // indices and 4 vertices reserved.
      draw->PrimWriteIdx(base);
      draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1));
      draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
      draw->PrimWriteIdx(base);
      draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
      draw->PrimWriteIdx(static_cast<ImDrawIdx>(base + 3));
    }
    // Drawn after its own fill so the line lies on top of it.
    draw->AddLine(to_im(g.segments[i].from), to_im(g.segments[i].to), line.packed(), 2.0f);
  }
}

void bitrate_line(UiContext& ctx, const session::WatchedStream& stream, std::uint32_t value_code) {
  ImFont* mono = stats_font(ctx, 11, true, false);
  // Without the font nothing is reserved either, so the line takes no space.
  if (!mono) return;
  const std::string_view label = texts::kBitrateLabel;
  const std::string value = bitrate_value_text(stream);
  const float label_w = text_size(mono, 11, label).x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const Rect row = allocate({label_w + spacing + text_size(mono, 11, value).x, 16});
  paint_text(ctx, {row.min.x, row.center().y}, label, mono, 11, Color32::rgb(0xCBD5E1));
  paint_text(ctx, {row.min.x + label_w + spacing, row.center().y}, value, mono, 11, stats_color(ctx.theme(), value_code));
}

}  // namespace tavimo::ui::room
