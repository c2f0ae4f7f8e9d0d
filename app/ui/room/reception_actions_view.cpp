/*
 * Draws two pieces of room UI at the current ImGui cursor: the retry and diagnostics buttons for a
 * watched stream, and a warning icon with its text. Both need an open ImGui window.
 */
#include <imgui.h>

#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/room/reception_actions.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui::room {

void reception_actions(app::App& app, UiContext& ctx, const session::WatchedStream& stream) {
  bool first = true;
  if (reception_retry_offered(stream.state)) {
    ImGui::PushID("retry");
    if (button(ctx, texts::kRetryReception).clicked) retry_reception(app, stream.stream);
    ImGui::PopID();
    first = false;
  }
  // SameLine continues the line of the last item drawn, so it is called only after a retry button;
  // without one, diagnostics starts at the cursor.
  if (!first) ImGui::SameLine();
  ImGui::PushID("diagnostics");
  if (button(ctx, texts::kOpenDiagnostics).clicked) open_stream_diagnostics(app, ctx, stream.stream);
  ImGui::PopID();
}

void stats_health_warning(UiContext& ctx, std::uint8_t kind, std::uint32_t color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(18, 18));
  // The icon keeps its own colour.
  theme::stats_icon(ctx, "warning", Rect::from_size({at.x, at.y}, {18, 18}), Color32::rgb(0xFFB3AD));
  ImGui::SameLine();
  ImFont* font = theme::font_for(ctx, theme::FontFamily::Proportional, 11);
  // Without a font the current one stays in use. Push and pop share the same test so the font
  // stack stays balanced.
  if (font) ImGui::PushFont(font);
  label(ctx, health_warning_text(kind), theme::palette_color_for(ctx, color));
  if (font) ImGui::PopFont();
}

}  // namespace tavimo::ui::room
