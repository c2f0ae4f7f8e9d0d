/*
 * Paints the latency panel into the current ImGui window's draw list. The figures are computed
 * anew on each call, formatted, measured, and placed by latency_panel_rect.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/ui/room/latency_overlay.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui::room {

void latency_breakdown(UiContext& ctx, const Rect& view, const session::WatchedStream& stream, settings::Overlay level,
                       settings::StatsCorner corner, bool fullscreen, core::Instant now) {
  if (level == settings::Overlay::Off) return;
  const LatencyFigures f = latency_figures(stream, now);
  const bool compact = level == settings::Overlay::Compact;
  const std::string text = compact ? latency_compact_text(f) : latency_detailed_text(f);
  ImFont* font = theme::font_for(ctx, theme::FontFamily::Monospace, 12);
  // Without the monospace font nothing is drawn, since the padded columns line up only in a
  // fixed-width one.
  if (!font) return;
  const ImVec2 extent = font->CalcTextSizeA(12, FLT_MAX, 0, text.data(), text.data() + text.size());
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 clip_min = draw->GetClipRectMin();
  const ImVec2 clip_max = draw->GetClipRectMax();
  // Placing the panel in the overlap of view and clip rectangle keeps its corner on screen when
  // the view is partly scrolled or cut off.
  const Rect visible{{std::max(view.min.x, clip_min.x), std::max(view.min.y, clip_min.y)},
                     {std::min(view.max.x, clip_max.x), std::min(view.max.y, clip_max.y)}};
  const Rect panel = latency_panel_rect(visible, {extent.x, extent.y}, compact, corner, fullscreen);
  draw->AddRectFilled(ImVec2(panel.min.x, panel.min.y), ImVec2(panel.max.x, panel.max.y),
                      Color32{0, 0, 0, 170}.packed(), 8.0f);
  // Must equal the extra width latency_panel_rect adds for the compact form, or the text would not
  // sit evenly in the panel.
  const float d = compact ? 14.0f : 0.0f;
  if (compact) {
    draw->AddCircleFilled(ImVec2(panel.min.x + 12, panel.center().y), 4.0f,
                          Color32::rgb(latency_dot_code(f)).packed());
  }
  const Color32 ink = Color32::rgb(0xE2E8F0);
  const ImVec2 at(panel.min.x + 8 + d, panel.min.y + 8);
  draw->AddText(font, 12, at, ink.packed(), text.data(), text.data() + text.size());
  record_text_run(ctx, text, Rect::from_size({at.x, at.y}, {extent.x, extent.y}), ink);
}

}  // namespace tavimo::ui::room
