#include "app/ui/panel_table.hpp"

#include <imgui.h>

#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::app {

std::string placeholder_label(std::string_view name) { return "placeholder: " + std::string(name); }

void draw_placeholder(ui::UiContext& ctx, std::string_view name, std::optional<ui::Rect> rect) {
  ui::Rect r = rect ? *rect : ui::available_rect();
  std::string text = placeholder_label(name);
  // Without an ImGui context the painting is left out, but the access node below is still added.
  if (ImGui::GetCurrentContext()) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImU32 line = ImGui::GetColorU32(ImGuiCol_Border);
    list->AddRect({r.min.x, r.min.y}, {r.max.x, r.max.y}, line, 4.0f);
    ImVec2 size = ImGui::CalcTextSize(text.c_str());
    ImVec2 at{r.min.x + 8, r.min.y + 6};
    // Cuts the label off at the frame, intersected with the clip already in force; the recorded
    // text run keeps the label's full size.
    list->PushClipRect({r.min.x, r.min.y}, {r.max.x, r.max.y}, true);
    list->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), text.c_str());
    list->PopClipRect();
    ui::record_text_run(ctx, text, ui::Rect::from_size({at.x, at.y}, {size.x, size.y}),
                        ui::Color32::from_packed(ImGui::GetColorU32(ImGuiCol_TextDisabled)));
  }
  ui::AccessNode node;
  node.role = ui::AccessRole::Group;
  // `text` is moved from here, so it must stay after the drawing and the text run that read it.
  node.label = std::move(text);
  node.rect = r;
  node.id = ui::Id("placeholder").with(name);
  ctx.add_access_node(std::move(node));
}

namespace {

// A frame of the current window's free width and `height` at the cursor.
ui::Rect placeholder_rect_at_cursor(float height) {
  // The free rectangle gives the position and width; its own height is ignored, so the frame can
  // reach past the free area.
  ui::Rect avail = ui::available_rect();
  return ui::Rect::from_size(avail.min, {avail.width(), height});
}

}  // namespace

void PanelTable::fill_missing(PanelTable& t) {
  // An empty std::function tests false, and calling one would throw, so each entry is tested and
  // filled on its own.
  if (!t.lobby_card)
    t.lobby_card = [](App&, ui::UiContext& c, float width) {
      // The caller's column width is kept and the height is fixed at 240, so the page around the
      // card can be laid out before the real one is set.
      ui::Rect avail = ui::available_rect();
      draw_placeholder(c, "lobby_card", ui::Rect::from_size(avail.min, {width, 240}));
    };
  if (!t.lobby_settings_strip)
    t.lobby_settings_strip = [](App&, ui::UiContext& c) {
      draw_placeholder(c, "lobby_settings_strip", placeholder_rect_at_cursor(48));
    };
  if (!t.draw_watch_view)
    t.draw_watch_view = [](App&, ui::UiContext& c, const Stream&, ui::Rect r, bool) {
      // Where the caller passes a rectangle, the frame fills exactly that, so the screen's own
      // layout shows.
      draw_placeholder(c, "draw_watch_view", r);
    };
  if (!t.draw_control_bar)
    t.draw_control_bar = [](App&, ui::UiContext& c, const Stream&, ui::Rect r) {
      draw_placeholder(c, "draw_control_bar", r);
    };
  if (!t.draw_control_menu)
    t.draw_control_menu = [](App&, ui::UiContext& c, const Stream&, ui::Rect r) {
      draw_placeholder(c, "draw_control_menu", r);
    };
  if (!t.draw_filmstrip_tile)
    t.draw_filmstrip_tile = [](App&, ui::UiContext& c, const Stream&, ui::Rect r) {
      draw_placeholder(c, "draw_filmstrip_tile", r);
    };
  if (!t.draw_host_panel)
    t.draw_host_panel = [](App&, ui::UiContext& c, const Status&) {
      draw_placeholder(c, "draw_host_panel", placeholder_rect_at_cursor(48));
    };
  // This entry does nothing rather than draw a frame: it has no rectangle or size to fill, and its
  // caller just needs it to be callable.
  if (!t.announce_control_requests) t.announce_control_requests = [](App&, ui::UiContext&, const Status&) {};
  // No rectangle is passed, so the frame takes all the free space of the current window.
  if (!t.draw_stats_sheet)
    t.draw_stats_sheet = [](App&, ui::UiContext& c, const Status&) { draw_placeholder(c, "draw_stats_sheet"); };
  // Returns text instead of drawing, so the label itself stands in for the summary.
  if (!t.build_feed_summary)
    t.build_feed_summary = [](App&, const Status&) { return placeholder_label("build_feed_summary"); };
  if (!t.chip_label)
    t.chip_label = [](ui::UiContext& c, std::string_view, ui::Color32, ui::Rect r) {
      draw_placeholder(c, "chip_label", r);
    };
  if (!t.show_transmit_dialog)
    t.show_transmit_dialog = [](App&, ui::UiContext& c, const Status&) {
      draw_placeholder(c, "show_transmit_dialog", placeholder_rect_at_cursor(120));
    };
  // Returns nothing and gets no UiContext, so there is nothing to draw into.
  if (!t.refresh_capture_sources) t.refresh_capture_sources = [](App&) {};
  if (!t.draw_transmit_dock)
    t.draw_transmit_dock = [](App&, ui::UiContext& c, const Status&, bool, bool) {
      draw_placeholder(c, "draw_transmit_dock");
    };
  if (!t.draw_floating_dock)
    t.draw_floating_dock = [](App&, ui::UiContext& c, const Status&, ui::Rect r, float) {
      draw_placeholder(c, "draw_floating_dock", r);
    };
  if (!t.draw_preferences)
    t.draw_preferences = [](App&, ui::UiContext& c, ui::Vec2 size) {
      // Takes the size from the caller; draw_modal_layer() passes the full window size, while the
      // frame starts at the cursor below the title.
      ui::Rect avail = ui::available_rect();
      draw_placeholder(c, "draw_preferences", ui::Rect::from_size(avail.min, size));
    };
  if (!t.draw_obs_whip_panel)
    t.draw_obs_whip_panel = [](App&, ui::UiContext& c, const Status&) {
      draw_placeholder(c, "draw_obs_whip_panel", placeholder_rect_at_cursor(120));
    };
  if (!t.draw_mixer_window)
    t.draw_mixer_window = [](App&, ui::UiContext& c, float height) {
      draw_placeholder(c, "draw_mixer_window", placeholder_rect_at_cursor(height));
    };
  if (!t.participants_list_frame)
    t.participants_list_frame = [](App&, ui::UiContext& c, const Status&, bool) {
      draw_placeholder(c, "participants_list_frame");
    };
}

PanelTable PanelTable::placeholders() {
  // A new table has empty entries throughout, so fill_missing() sets them all.
  PanelTable t;
  fill_missing(t);
  return t;
}

}  // namespace tavimo::app
