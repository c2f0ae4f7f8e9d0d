// The room view's frame: fullscreen, the dock, the participants element, the statistics window, the stage
// with its grid or filmstrip, the compact layout's floating list and dock, and the local preview.
#include <imgui.h>

#include <algorithm>

#include "app/session/session_status.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/members_sidebar.hpp"
#include "app/ui/room/viewer_actions.hpp"
#include "app/ui/room_view.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/video_presenter.hpp"
#include "app/decode/common/frame_slot.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

// Builds one frame of the room from the session status. draw_room_view either gives the window to
// one fullscreen stream and returns, or cuts docked panels off the screen rectangle and leaves the
// remainder to draw_room_stage. The compact layout cuts nothing, so its list and dock float over a
// stage as large as the window. State that must outlast a frame, such as the selected stream, the
// pin and the edge-reveal rectangles, lives in App; edge_hover reads those rectangles before the
// frame rewrites them. The camera functions serve the transmit dialog and share App's frame
// textures with the local preview.
constexpr int kRoomKeyB = 66;  // GLFW

// Paints into the draw list of whichever ImGui window is current, so the call's place among the
// region scopes decides what it covers.
void room_fill_rect(const ui::Rect& r, ui::Color32 colour, float rounding = 0) {
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), colour.packed(),
                                            rounding);
}

void room_separator(const ui::Rect& panel, ui::Side side, ui::Color32 colour) {
  room_fill_rect(ui::separator_rect(panel, side), colour);
}

// The result points into status.watching and is valid only as long as that vector is unchanged.
// Null means no id was given or the stream is no longer watched.
const session::WatchedStream* room_watched(const session::SessionStatus& status, std::optional<std::uint64_t> id) {
  if (!id) return nullptr;
  for (const auto& w : status.watching)
    if (w.stream == *id) return &w;
  return nullptr;
}

// A reconnect that will resume the transmission counts as live, so the dock and the previews keep
// their live state while the connection is down.
bool room_live(const session::SessionStatus& status) {
  return status.phase == session::SessionPhase::Transmitting ||
         (status.reconnect && status.reconnect->resume_transmission);
}

// The stream the control bar and host panel are about: the selected one, else the first watched.
session::WatchedStream room_bar_stream(const App& app, const session::SessionStatus& status) {
  // With nothing watched the caller receives a default-constructed stream, so the control bar is
  // drawn in every case.
  if (const auto* w = room_watched(status, app.selected_stream)) return *w;
  return status.watching.empty() ? session::WatchedStream{} : status.watching.front();
}

void room_bar_and_host(App& app, ui::UiContext& ctx, const session::SessionStatus& status, bool host) {
  app.workers.panels.draw_control_bar(app, ctx, room_bar_stream(app, status), ctx.screen_rect());
  if (host) app.workers.panels.draw_host_panel(app, ctx, status);
}

// A region of the central area: a child of the current window, so it paints over the window's fill.
class RoomRegion {
public:
  // The cursor is moved while the child's constructor arguments are evaluated, because an ImGui
  // child opens at the current cursor position. The child closes when the object is destroyed, so
  // the enclosing braces decide which drawing belongs to the region.
  RoomRegion(ui::UiContext& ctx, const char* id, const ui::Rect& rect, const ui::Frame& frame = {})
      : child_(placed(ctx, rect.min), ui::Id(id), rect.size(), false, frame) {}

private:
  static ui::UiContext& placed(ui::UiContext& ctx, ui::Vec2 at) {
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y));
    return ctx;
  }
  ui::ChildScope child_;
};

}  // namespace

void draw_stats_window(App& app, ui::UiContext& ctx, const session::SessionStatus& status, bool narrow,
                       float max_width) {
  const ui::Rect screen = ctx.screen_rect();
  const StatsWindowGeometry g = stats_window_geometry(narrow, max_width, screen, false);
  const ui::Rect rect = g.narrow ? ui::anchored_rect(screen, ui::Anchor::Bottom, {0, -12}, g.size)
                                 : ui::anchored_rect(screen, ui::Anchor::TopRight, {-12, 12}, g.size);
  const auto& palette = theme::Palette::for_theme(ctx.theme());
  ui::PanelScope window(ctx, "stats-window", rect, ui::Frame::filled(palette.panel_fill, 12, 12), ui::Layer::Foreground);
  // Stored before the sheet is drawn, since draw_stats_sheet receives no layout argument of its
  // own.
  app.stats_sheet_narrow = g.narrow;
  app.workers.panels.draw_stats_sheet(app, ctx, status);
}

void draw_local_preview(App& app, ui::UiContext& ctx, const session::SessionStatus& status, ui::Vec2 corner) {
  const decode::FrameSlot* slot = status.preview.get();
  // The own camera can be the transmission's target or an overlay on another target; either one
  // qualifies for the preview.
  const bool camera = status.publication &&
                      (std::holds_alternative<session::CameraTarget>(status.publication->request.target) ||
                       status.publication->request.camera_overlay.has_value());
  const bool shown = room_live(status) && camera && slot && !app.local_preview_hidden;
  if (!shown) {
    // The texture is released on the first frame after the preview stops showing; the flag keeps
    // later hidden frames from releasing it again.
    if (app.room_view.local_preview_shown) app.release_stream_texture(kLocalPreviewKey);
    app.room_view.local_preview_shown = false;
    return;
  }
  app.room_view.local_preview_shown = true;
  // The box is 240 by 135 (16:9), inset 12 from the corner. A corner at (1000, 700) gives a
  // rectangle from (748, 553) to (988, 688).
  const ui::Rect r{{corner.x - 12 - 240, corner.y - 12 - 135}, {corner.x - 12, corner.y - 12}};
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The black backing stays visible when no frame texture is available yet.
  list->AddRectFilled(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), IM_COL32(0, 0, 0, 255), 10);
  // Asks for another frame after 33 ms, about 30 per second, so the video keeps moving without
  // user input.
  ctx.request_repaint_after(std::chrono::milliseconds(33), "local preview");
  if (auto tex = app.present_stream_frame(kLocalPreviewKey, *slot, nullptr, {}))
    list->AddImageRounded(tex->to_imgui(), ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), ImVec2(0, 0), ImVec2(1, 1),
                          IM_COL32_WHITE, 10);
  list->AddRect(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y), ui::Color32::rgb(0x334155).packed(), 10, 0, 1);
  const auto pointer = ctx.pointer_pos();
  const bool hovered = pointer && r.contains(*pointer);
  if (!hovered) {
    const ImVec2 text = ImGui::CalcTextSize(ui_texts::kLocalPreviewBadge);
    // CalcTextSize measures at the current font size while the badge is drawn at 10, so the
    // measured size is scaled. At font size 13, a text 65 wide becomes 50, and the badge is 62
    // wide with its padding.
    const float scale = 10.0f / ImGui::GetFontSize();
    const ImVec2 size(text.x * scale + 12, text.y * scale + 4);
    const ImVec2 at(r.max.x - 8 - size.x, r.min.y + 8);
    list->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), IM_COL32(0, 0, 0, 0x99), 4);
    list->AddText(ImGui::GetFont(), 10, ImVec2(at.x + 6, at.y + 2), IM_COL32_WHITE, ui_texts::kLocalPreviewBadge);
  } else {
    ImGui::SetCursorScreenPos(ImVec2(r.max.x - 6 - 24, r.min.y + 6));
    // The preview has already been drawn when the click arrives, so it disappears on the next
    // frame. ImGui shows only the "x"; the part from ## on serves as the widget's id.
    if (ImGui::Button("x##hide-preview", ImVec2(24, 24))) app.local_preview_hidden = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_texts::kHidePreview);
  }
}

CameraPreviewSource camera_preview_source(const App& app, const session::SessionStatus& status,
                                          std::string_view camera_path) {
  // The transmission's slot comes first when it already carries this camera, as source or as
  // overlay. Otherwise the dialog's own slot is used, and with neither the result holds a null
  // slot.
  if (room_live(status) && status.publication && status.preview) {
    const auto& request = status.publication->request;
    const auto* source = std::get_if<session::CameraTarget>(&request.target);
    const bool this_camera = (source && source->device.path == camera_path) ||
                             (request.camera_overlay && request.camera_overlay->path == camera_path);
    if (this_camera) return {status.preview.get(), true};
  }
  if (app.camera_preview && app.camera_preview->slot) return {app.camera_preview->slot.get(), false};
  return {};
}

std::string camera_preview_text(const App& app, std::string_view camera_path, const settings::CameraMode& mode) {
  const auto& p = app.camera_preview;
  // A record opened for another path or mode would carry a status that does not belong to this
  // request, so the opening text is shown instead.
  if (!p || p->path != camera_path || !(p->mode == mode)) return ui_texts::kOpeningCamera;
  return p->status;
}

void camera_preview(App& app, ui::UiContext& ctx, const session::SessionStatus& status, const ui::Rect& rect,
                    std::string_view camera_path, const settings::CameraMode& mode) {
  const CameraPreviewSource source = camera_preview_source(app, status, camera_path);
  std::optional<ui::TextureId> texture;
  // The key depends on where the slot comes from, so the transmission's preview and the dialog's
  // own are told apart in the texture store.
  if (source.slot) texture = app.present_stream_frame(camera_preview_key(source.transmission), *source.slot, nullptr, {});
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (texture) {
    list->AddImageRounded(texture->to_imgui(), ImVec2(rect.min.x, rect.min.y), ImVec2(rect.max.x, rect.max.y),
                          ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 8);
    return;
  }
  // Reached when there is no slot or the slot yields no texture; the status text then takes the
  // picture's place, centred in the rectangle.
  const std::string text = camera_preview_text(app, camera_path, mode);
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  const ui::Vec2 c = rect.center();
  list->AddText(ImVec2(c.x - size.x / 2, c.y - size.y / 2), theme::Palette::for_theme(ctx.theme()).text_weak.packed(),
                text.c_str());
}

bool transmit_apply_enabled(const session::SessionStatus& status, bool editing) {
  // A pending change blocks both cases. Editing a running transmission also needs a session that
  // can reconfigure live and is not reconnecting, while starting a new one has no further
  // condition here.
  if (status.live_change_pending) return false;
  if (editing) return status.live_reconfigure && !status.reconnect;
  return true;
}

bool transmit_buttons_row(App&, ui::UiContext&, const session::SessionStatus& status, bool editing,
                          const std::function<void(bool apply_enabled)>& buttons) {
  const bool enabled = transmit_apply_enabled(status, editing);
  // Splits what the font leaves of 26 between top and bottom: font size 13 gives 6.5 each. A font
  // larger than 26 gets zero padding, and the buttons grow taller than 26.
  const float pad_y = std::max((26 - ImGui::GetFontSize()) / 2, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  // The callback runs between the pushes and the pop of two, so it must leave the style stack as
  // it found it. An empty callback draws nothing, but the rule is still returned.
  if (buttons) buttons(enabled);
  ImGui::PopStyleVar(2);
  return enabled;
}

void draw_room_stage(const session::SessionStatus& status, bool compact, App& app, ui::UiContext& ctx) {
  const ui::Rect r = ui::available_rect();
  const std::vector<session::WatchedStream> streams = status.watching;
  if (streams.empty()) {
    draw_watch_empty_state(ctx, compact, app.user_settings.show_sidebar);
    // Transmitting does not require watching anything, so the own preview also appears over the
    // empty state, in the stage's own corner.
    draw_local_preview(app, ctx, status, r.max);
    return;
  }
  std::optional<std::size_t> selected;
  // An empty selection matches no stream, and a selected stream that is no longer watched leaves
  // the index empty too; both lead to the grid.
  for (std::size_t i = 0; i < streams.size(); ++i)
    if (app.selected_stream == streams[i].stream) selected = i;
  const StageLayout layout = stage_layout(r, streams.size(), selected);
  ui::room::ViewerActionSlot actions;
  // Views report actions while they are being drawn. They are collected here and the chosen one
  // runs after the whole stage is drawn, so an action cannot change the selection halfway through
  // the loop.
  const auto take = [&](const std::optional<ViewerAction>& a) {
    if (a) actions.choose(*a);
  };
  auto& panels = app.workers.panels;
  if (layout.main) {
    // Dereferencing the index relies on stage_layout setting main only when it was given a
    // selection.
    take(panels.draw_watch_view(app, ctx, streams[*selected], *layout.main, true));
    if (layout.filmstrip) {
      const ui::Rect strip = *layout.filmstrip;
      ImGui::SetCursorScreenPos(ImVec2(strip.min.x, strip.min.y));
      ui::ChildScope child(ctx, ui::Id("filmstrip"), strip.size(), true);
      // Tiles keep 16:9 at the strip's height: a strip 90 high gives tiles 160 wide, placed 172
      // apart.
      const float tile_w = strip.height() * 16.0f / 9.0f;
      float x = strip.min.x;
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (i == *selected) continue;
        // Tiles are placed in screen coordinates, which ImGui does not shift for scrolling, so the
        // scroll offset is subtracted by hand.
        const float left = x - ImGui::GetScrollX();
        take(panels.draw_filmstrip_tile(app, ctx, streams[i], ui::Rect::from_size({left, strip.min.y}, {tile_w, strip.height()})));
        x += tile_w + 12;
      }
      ImGui::SetCursorScreenPos(ImVec2(strip.min.x - ImGui::GetScrollX(), strip.min.y));
      // An invisible item as wide as all the tiles tells ImGui how far the strip can scroll. Three
      // tiles of 160 advance x by 516, and removing the last gap leaves 504; the minimum of 1
      // covers a strip without other streams.
      ImGui::Dummy(ImVec2(std::max(x - strip.min.x - 12, 1.0f), 1));
    }
  } else {
    for (std::size_t i = 0; i < streams.size(); ++i)
      take(panels.draw_watch_view(app, ctx, streams[i], layout.cells[i], false));
  }
  draw_local_preview(app, ctx, status, layout.preview_corner);
  if (const auto& a = actions.chosen()) app.run_viewer_action(ctx, *a);
}

void draw_room_view(App& app, ui::UiContext& ctx, const session::SessionStatus& status) {
  const auto& palette = theme::Palette::for_theme(ctx.theme());
  const ui::Rect screen = ctx.screen_rect();
  auto& settings = app.user_settings;
  auto& panels = app.workers.panels;
  const bool stats_shown = app.stats_sheet_open && !app.transmit_dialog_open && !app.prefs_open;
  const float W = screen.width();
  const bool narrow = W < kNarrowWidth;

  // Fullscreen: the one stream over the whole window.
  if (app.fullscreen) {
    // This branch returns early, so the Ctrl+B shortcut, the idle limit and the docks are not
    // handled in fullscreen. The host panel is left out while input is captured.
    if (const auto* w = room_watched(status, app.selected_stream)) {
      const session::WatchedStream stream = *w;
      room_fill_rect(screen, ui::Color32{0, 0, 0, 255});
      if (auto a = panels.draw_watch_view(app, ctx, stream, screen, true)) app.run_viewer_action(ctx, *a);
      if (stats_shown) draw_stats_window(app, ctx, status, narrow, 340);
      room_bar_and_host(app, ctx, status, !app.input_capture);
      return;
    }
    core::log::info(ui_texts::kFocusedStreamEnded);
    // The selected stream is gone, so fullscreen ends and the same frame continues with the normal
    // layout.
    app.leave_fullscreen(&ctx);
  }

  if (ctx.consume_key(ui::kCtrl, kRoomKeyB)) {
    if (settings.compact_mode) app.room_view.list_pinned = !app.room_view.list_pinned;
    else settings.show_sidebar = !settings.show_sidebar;
  }
  // The list's content width: 300, or less in a window under 332 wide. A window 320 wide gives
  // 288.
  const float S = std::min(W - 32, 300.0f);
  const bool live = room_live(status);
  const bool modal = app.prefs_open;  // the preferences are the modal layer
  ui::Rect remaining = screen;

  if (!settings.compact_mode) {
    if (modal && !app.transmit_dialog_open) ctx.request_repaint("modal layer");
    sync_idle_limit(app, ctx, status);
    // The bottom panel is cut first, so it spans the full width and the docked list ends above it.
    // The stage later takes whatever both cuts leave.
    const ui::Rect bottom = ui::cut_panel(remaining, ui::Side::Bottom, 112);
    {
      RoomRegion panel(ctx, "bottom", bottom);
      panels.draw_transmit_dock(app, ctx, status, live, !modal);
    }
    // Separators on the central area's own list: a region clips its edges.
    room_separator(bottom, ui::Side::Bottom, palette.stroke);
    // The list docked at the left edge, `width` wide (compact on the rail).
    const auto docked_list = [&](float width, const char* region, bool rail) {
      const ui::Rect side = ui::cut_panel(remaining, ui::Side::Left, width);
      ui::Frame frame;
      frame.inner_margin = 12;
      {
        RoomRegion panel(ctx, region, side, frame);
        draw_participants_list(app, ctx, status, rail);
      }
      room_separator(side, ui::Side::Left, palette.stroke);
    };
    switch (participants_element(settings.show_sidebar, W)) {
      case ParticipantsElement::SidePanel:
        // The extra 24 pays for the frame's margin of 12 on both sides, so the list itself gets S.
        // On the rail, 92 leaves 68.
        docked_list(S + 24, "participants", false);
        break;
      case ParticipantsElement::Rail:
        docked_list(92, "participants-rail", true);
        break;
      case ParticipantsElement::FloatingWindow:
      case ParticipantsElement::None:
        break;
    }
  }
  if (stats_shown) draw_stats_window(app, ctx, status, narrow, std::min(W - 32, 340.0f));
  {
    RoomRegion stage(ctx, "stage", remaining, ui::Frame::filled(palette.bg_deep, 16));
    draw_room_stage(status, settings.compact_mode, app, ctx);
  }
  // The floating participants window of a narrow window, over the stage.
  if (!settings.compact_mode && participants_element(settings.show_sidebar, W) == ParticipantsElement::FloatingWindow) {
    // Starts 64 below the top and is 144 shorter than the screen, but at least 160 high: a screen
    // 720 high gives 576, one 250 high gives 160.
    const ui::Rect rect = ui::Rect::from_size({screen.min.x + 12, screen.min.y + 64},
                                              {S, std::max(screen.height() - 144, 160.0f)});
    ui::PanelScope window(ctx, ui_texts::kParticipantsWindowTitle, rect, ui::Frame::filled(palette.panel_fill, 12, 12),
                          ui::Layer::Foreground);
    draw_participants_list(app, ctx, status, false);
  }

  if (settings.compact_mode) {
    auto& rv = app.room_view;
    // Passed as auto_hide for both floating elements: they may hide while something is watched,
    // but not on an empty stage.
    const bool watching = !status.watching.empty();
    // An open popup counts like the pin, so the list does not slide away from under a menu the
    // user is working in.
    const float list_reveal = edge_hover(rv.floating_list, ctx, "floating-list", true, watching,
                                         rv.list_pinned || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    draw_edge_handle(ctx, true, list_reveal, false);
    if (list_reveal <= 0.001f) {
      // A hidden list has no rectangle, so its old area no longer counts as a place where the
      // pointer keeps it active.
      rv.floating_list.rect.reset();
    } else {
      const float w = std::min(screen.width() - 32, 300.0f);
      // Slides in from the left. With w 300 on a screen starting at 0, x is 12 at full reveal,
      // -150 at half and -312 at zero, where the right edge lies at -12, outside the window.
      const ui::Rect rect = ui::Rect::from_size(
          {screen.min.x + 12 - (w + 24) * (1 - list_reveal), screen.min.y + 12}, {w, screen.height() - 24});
      const bool before = settings.show_sidebar;
      {
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, list_reveal);
        ui::PanelScope area(ctx, "floating-list", rect, ui::Frame::filled(palette.panel_fill, 12, 12),
                            ui::Layer::Foreground);
        draw_participants_list(app, ctx, status, false);
        ImGui::PopStyleVar();
      }
      rv.floating_list.rect = rect;
      // In this layout show_sidebar does not govern the list, so a change made while drawing it is
      // treated as a request to hide. The setting is restored, the pin dropped and the last
      // activity set to minus infinity, so that no hide delay is left to run.
      if (settings.show_sidebar != before) {
        settings.show_sidebar = before;
        rv.list_pinned = false;
        rv.floating_list.last_active = -std::numeric_limits<double>::infinity();
      }
    }
    if (modal && !app.transmit_dialog_open) ctx.request_repaint("modal layer");
    // Open preferences or a reconnect in progress hold the dock in view, even while watching.
    const float dock_reveal =
        edge_hover(rv.floating_dock, ctx, "floating-dock", false, watching, modal || status.reconnect.has_value());
    draw_edge_handle(ctx, false, dock_reveal, live);
    if (dock_reveal <= 0.001f) {
      rv.floating_dock.rect.reset();
    } else {
      DockInputs in;
      in.live = live;
      in.room_muted = app.room_muted;
      in.live_change_pending = status.live_change_pending;
      in.transmission_has_audio = status.audio_enabled;
      // Laid out here for its width alone, which is needed to centre the panel before its contents
      // are drawn.
      const DockLayout dock = layout_dock(floating_dock_items(in));
      // At full reveal the dock's top is 66 above the bottom edge, leaving a gap of 12 under its
      // 54. At zero the offset of 78 puts the top 12 below the edge, out of sight.
      const ui::Rect rect = ui::Rect::from_size(
          {screen.center().x - dock.width / 2, screen.max.y - 12 - 54 + (1 - dock_reveal) * 78}, {dock.width, 54});
      {
        ui::PanelScope area(ctx, "floating-dock", rect, {}, ui::Layer::Foreground);
        panels.draw_floating_dock(app, ctx, status, rect, dock_reveal);
      }
      // Saved for the next frame, when edge_hover tests the pointer against where the dock was
      // last drawn.
      rv.floating_dock.rect = rect;
    }
  }
  room_bar_and_host(app, ctx, status, true);
}

}  // namespace tavimo::app
