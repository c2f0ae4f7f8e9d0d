#include <imgui.h>

#include <fmt/format.h>

#include <cfloat>
#include <cmath>

#include "app/session/gamepad_forwarding.hpp"
#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/control_bar.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/toolkit/animation.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui::room {
namespace {

ImVec2 im(Vec2 v) { return {v.x, v.y}; }

Color32 scaled(Color32 c, float k) {
  auto s = [k](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) * k, 0.0f, 255.0f)); };
  return {s(c.r), s(c.g), s(c.b), s(c.a)};
}

void menu_text(UiContext& ctx, std::string_view text, Color32 colour, float size, bool mono = false) {
  ImFont* font = theme::font_for(ctx, mono ? theme::FontFamily::Monospace : theme::FontFamily::InterSemiBold, size);
  if (font) ImGui::PushFont(font);
  label(ctx, text, colour);
  if (font) ImGui::PopFont();
}

void separator(const theme::Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = kMenuContentWidth;
  ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + w, at.y + 1), p.stroke.packed());
  ImGui::Dummy(ImVec2(w, 1));
}

void row_label(UiContext& ctx, std::string_view text, const theme::Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 12);
  ImGui::Dummy(ImVec2(52, 20));
  if (font) {
    const ImVec2 size = font->CalcTextSizeA(12, FLT_MAX, 0, text.data(), text.data() + text.size());
    ImGui::GetWindowDrawList()->AddText(font, 12, ImVec2(at.x, at.y + (20 - size.y) / 2), p.text_weak.packed(),
                                        text.data(), text.data() + text.size());
    record_text_run(ctx, text, Rect::from_size({at.x, at.y}, {size.x, size.y}), p.text_weak);
  }
  ImGui::SameLine();
}

bool menu_row(UiContext& ctx, const MenuRow& row, const theme::Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = kMenuContentWidth;
  const Rect rect = Rect::from_size({at.x, at.y}, {w, 30});
  const Response r = interact(ctx, Id("control-menu-row").with(row.title), rect);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (r.hovered || r.has_focus) draw->AddRectFilled(im(rect.min), im(rect.max), p.surface_hover.packed(), 8.0f);
  const Color32 ink = row.danger ? p.rose : p.text;
  if (ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 12)) {
    const ImVec2 size = font->CalcTextSizeA(12, FLT_MAX, 0, row.title.c_str());
    draw->AddText(font, 12, ImVec2(rect.min.x + 10, rect.center().y - size.y / 2), ink.packed(), row.title.c_str());
  }
  if (!row.shortcut.empty()) {
    if (ImFont* mono = theme::font_for(ctx, theme::FontFamily::Monospace, 11)) {
      const ImVec2 size = mono->CalcTextSizeA(11, FLT_MAX, 0, row.shortcut.c_str());
      draw->AddText(mono, 11, ImVec2(rect.max.x - 10 - size.x, rect.center().y - size.y / 2), p.text_weak.packed(),
                    row.shortcut.c_str());
    }
  }
  AccessNode node;
  node.role = AccessRole::MenuItem;
  node.label = row.title;
  node.rect = rect;
  node.id = r.id;
  ctx.add_access_node(std::move(node));
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", row.tooltip.c_str());
  }
  return r.clicked;
}

}  // namespace

float chip_width(UiContext& ctx, std::string_view text) {
  ImFont* font = theme::font_for(ctx, theme::FontFamily::SidebarInterBold, 10);
  if (!font) return 14;
  return font->CalcTextSizeA(10, FLT_MAX, 0, text.data(), text.data() + text.size()).x + 14;
}

void chip_label(UiContext& ctx, std::string_view text, Color32 fill, const Rect& rect) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(im(rect.min), im(rect.max), fill.packed(), 9.0f);
  ImFont* font = theme::font_for(ctx, theme::FontFamily::SidebarInterBold, 10);
  if (!font) return;
  const ImVec2 size = font->CalcTextSizeA(10, FLT_MAX, 0, text.data(), text.data() + text.size());
  const Vec2 at{rect.center().x - size.x / 2, rect.center().y - size.y / 2};
  draw->AddText(font, 10, im(at), Color32::rgb(0xFFFFFF).packed(), text.data(), text.data() + text.size());
  record_text_run(ctx, text, Rect::from_size(at, {size.x, size.y}), Color32::rgb(0xFFFFFF));
}

bool volume_slider(UiContext& ctx, Id id, float& value, float width, Color32 track, Color32 fill) {
  const float before = value;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const Rect rect = Rect::from_size({at.x, at.y}, {width, 20});
  const Response r = interact(ctx, id, rect);  // takes the slider's place in the layout
  if (r.pressed || r.clicked) {
    if (auto p = ctx.pointer_pos()) value = volume_at(p->x, rect.min.x, width);
  }
  if (r.has_focus) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow))) value = volume_step(value, 1);
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow))) value = volume_step(value, -1);
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float mid = rect.center().y;
  draw->AddRectFilled(ImVec2(rect.min.x, mid - 3), ImVec2(rect.max.x, mid + 3), track.packed(), 3.0f);
  const float knob = rect.min.x + value * width;
  draw->AddRectFilled(ImVec2(rect.min.x, mid - 3), ImVec2(knob, mid + 3), fill.packed(), 3.0f);
  draw->AddCircleFilled(ImVec2(knob, mid), 6.0f, Color32::rgb(0xFFFFFF).packed());
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  AccessNode node;
  node.role = AccessRole::Slider;
  node.label = std::string(texts::kVolumeLabel);
  node.value = std::to_string(static_cast<int>(std::lround(value * 100)));
  node.rect = rect;
  node.id = id;
  ctx.add_access_node(std::move(node));
  return value != before;
}

void draw_control_menu(app::App& app, UiContext& ctx, const std::string& host_name, const ControlMenuInput& in,
                       ViewerActionSlot& slot) {
  if (!in.stream) return;
  const auto& p = theme::Palette::for_theme(ctx.theme());
  const session::WatchedStream& s = *in.stream;
  const ControlMenuModel m = control_menu_model(p, in);
  const std::uint8_t grant = s.control ? 1 : 0;
  app::peer_badges(ctx, app.panels(), app::peer_badges_of(p, host_name, s, grant, in.full_control));
  for (const auto& note : m.notes) menu_text(ctx, note.text, note.colour, 11);
  separator(p);
  if (m.sound) {
    row_label(ctx, texts::kSoundLabel, p);
    bool on = m.sound_on;
    if (theme::toggle_switch(ctx, on).changed) slot.choose(menu_mute_action(s.stream, !on));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", m.sound_tooltip.c_str());
    ImGui::SameLine();
    float volume = m.volume;
    if (volume_slider(ctx, Id("control-volume").with(s.stream), volume, 120, p.stroke_strong, p.blue))
      slot.choose(menu_volume_action(s.stream, volume));
    ImGui::SameLine();
    menu_text(ctx, m.volume_text, p.text_weak, 11);
  }
  if (m.mouse) {
    row_label(ctx, texts::kMouseLabel, p);
    std::uint8_t mode = in.mouse_mode;
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (i > 0) ImGui::SameLine();
      if (theme::choice_row(ctx, mode, i, texts::kMouseChoices[i])) slot.choose(menu_mouse_action(s.stream, mode));
    }
    if (m.in_effect) menu_text(ctx, *m.in_effect, p.text_weak, 11);
  }
  if (m.cursor) {
    row_label(ctx, texts::kCursorLabel, p);
    settings::HostCursor cursor = in.host_cursor;
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (i > 0) ImGui::SameLine();
      if (theme::choice_row(ctx, cursor, static_cast<settings::HostCursor>(i), texts::kCursorChoices[i]))
        slot.choose(menu_host_cursor_action(cursor));
    }
    menu_text(ctx, m.cursor_caption, p.text_weak, 11);
  }
  menu_text(ctx, texts::kStatsTitle, p.text_weak, 12);
  settings::Overlay overlay = in.overlay;
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine();
    if (theme::choice_row(ctx, overlay, static_cast<settings::Overlay>(i), texts::kOverlayChoices[i]))
      slot.choose(menu_overlay_action(overlay));
  }
  if (m.latency_line) {
    menu_text(ctx, *m.latency_line, p.text_weak, 11, true);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(texts::kLatencyTooltip).c_str());
  }
  separator(p);
  for (const auto& row : m.rows) {
    if (menu_row(ctx, row, p)) slot.choose(row.action);
  }
  if (m.closing_hint) menu_text(ctx, m.closing_hint->text, m.closing_hint->colour, 11);
}

ControlMenuInput control_menu_input(const app::App& app, const session::WatchedStream& stream) {
  ControlMenuInput in;
  in.stream = &stream;
  const bool here = app.input_capture && app.input_capture->stream == stream.stream;
  in.captured_here = here;
  in.mouse_mode = here ? app.input_capture->mouse_mode
                       : (app.mouse_modes.contains(stream.stream) ? app.mouse_modes.at(stream.stream) : 0);
  in.relative_now = here && app.input_capture->relative();
  in.paused = here && app.input_capture->paused;
  in.host_cursor = app.user_settings.host_cursor;
  in.overlay = app.user_settings.stats_overlay;
  in.refusal = recent_refusal(stream.control_status, app.clock().now());
  in.fullscreen = app.fullscreen;
  in.full_control = holds_full_control(stream);
  in.forwarding = session::gamepad_forwarding_active.load() != 0;
  in.controllers = stream.control_status.controller_active ? 1 : 0;
  in.now = app.clock().now();
  return in;
}

void control_menu_at(app::App& app, UiContext& ctx, const session::WatchedStream& stream, const Rect& rect) {
  const std::string host = stream.publisher.empty()
                               ? fmt::format(fmt::runtime(texts::kMemberFallback), stream.stream)
                               : stream.publisher;
  ViewerActionSlot slot;
  ImGui::SetCursorScreenPos(im(rect.min));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  ImGui::Dummy(ImVec2(kMenuContentWidth, 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kMenuContentWidth);
  draw_control_menu(app, ctx, host, control_menu_input(app, stream), slot);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  run_panel_action(app, ctx, slot.chosen());
}

std::optional<ViewerAction> draw_control_bar(app::App& app, UiContext& ctx, const session::SessionStatus& status,
                                            const Rect& area) {
  // 1. The stream: the captured one, else the fullscreen selection.
  std::optional<std::uint64_t> id;
  bool active = false;
  if (app.input_capture) {
    id = app.input_capture->stream;
    active = true;
  } else if (app.fullscreen && app.selected_stream) {
    id = app.selected_stream;
    active = true;
  }
  const session::WatchedStream* stream = nullptr;
  if (id) {
    for (const auto& w : status.watching)
      if (w.stream == *id) stream = &w;
  }
  // 2.–4. Geometry, pointer and the open rule.
  const ControlBarGeometry g = control_bar_geometry(area, app.user_settings.control_button_x);
  std::optional<Vec2> pointer = ctx.pointer_pos();
  if (app.input_capture)
    pointer = app.input_capture->pointer_known ? std::optional<Vec2>(app.input_capture->pointer_pos) : std::nullopt;
  const bool paused = app.input_capture && app.input_capture->paused;
  const double now = ctx.time();
  if (control_bar_interaction(g.pill, pointer, paused, app.control_menu_open, app.control_menu_rect))
    app.control_pill_last_interaction = now;
  const bool open = control_menu_is_open(app.control_pill_last_interaction, now);
  if (open && active) ctx.repaint_signal()->request_repaint_after(std::chrono::milliseconds(100), "control menu");
  const auto& p = theme::Palette::for_theme(ctx.theme());
  // 5. The pill.
  if (active) {
    AreaScope pill_area(ctx, "control-button", Anchor::TopLeft, g.pill.min, Layer::Foreground);
    const Id pill_id("control-menu-pill");
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const Rect pill = Rect::from_size({at.x, at.y}, {kPillWidth, kPillHeight});
    const Response r = interact(ctx, pill_id, pill);
    const bool dragging = r.pressed && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f);
    const float lit = animate_bool_with_time(ctx, pill_id.with("lit"), r.hovered || dragging || open,
                                             std::chrono::milliseconds(150));
    const float k = 0.45f + 0.55f * lit;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(im(pill.min), im(pill.max), scaled(p.surface, k).packed(), 12.0f);
    draw->AddRect(im(pill.min), im(pill.max), scaled(p.stroke_strong, k).packed(), 12.0f, 0, 1.0f);
    const ImVec2 icon_centre(pill.min.x + 13, pill.center().y);
    if (app.mark_texture) {
      const auto grey = static_cast<std::uint8_t>(std::clamp(k * 255.0f, 0.0f, 255.0f));
      draw->AddImage(app.mark_texture->id().to_imgui(),
                     ImVec2(icon_centre.x - 7, icon_centre.y - 7), ImVec2(icon_centre.x + 7, icon_centre.y + 7),
                     ImVec2(0, 0), ImVec2(1, 1), Color32{grey, grey, grey, 255}.packed());
    } else {
      draw->AddCircleFilled(icon_centre, 5.0f, scaled(p.blue, k).packed());
    }
    const float h = open ? -2.5f : 2.5f;
    const float m = pill.center().y;
    const ImVec2 chevron[3] = {{pill.max.x - 16, m - h}, {pill.max.x - 12, m + h}, {pill.max.x - 8, m - h}};
    draw->AddPolyline(chevron, 3, scaled(p.text, k).packed(), 0, 1.6f);
    AccessNode node;
    node.role = AccessRole::Button;
    node.label = std::string(texts::kPillLabel);
    node.rect = pill;
    node.id = pill_id;
    ctx.add_access_node(std::move(node));
    if (r.hovered) ImGui::SetTooltip("%s", std::string(texts::kPillTooltip).c_str());
    if (r.hovered || r.clicked || dragging) app.control_pill_last_interaction = now;
    if (dragging) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      const float delta = ImGui::GetIO().MouseDelta.x;
      if (delta != 0.0f) app.user_settings.control_button_x = dragged_pill_offset(area, g.offset, delta);
    }
  }
  // 6.–7. The menu.
  const float opacity = animate_bool_with_time(ctx, Id("control-menu-fade"), open && active,
                                               std::chrono::milliseconds(150));
  if (stream && opacity > 0.001f) {
    std::string host = fmt::format(fmt::runtime(texts::kMemberFallback), stream->stream);
    for (const auto& member : status.members)
      if (member.session.value == stream->stream) host = member.name;
    const ControlMenuInput in = control_menu_input(app, *stream);
    ViewerActionSlot slot;
    const Vec2 at = control_menu_position(area, g.pill);
    Frame frame = Frame::filled(p.surface, 12, 12);
    frame.stroke = p.stroke;
    frame.stroke_width = 1;
    Rect taken;
    {
      AreaScope menu_area(ctx, "control-menu", Anchor::TopLeft, at, Layer::Foreground, opacity, frame);
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
      ImGui::BeginGroup();
      ImGui::Dummy(ImVec2(kMenuContentWidth, 0));
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kMenuContentWidth);
      draw_control_menu(app, ctx, host, in, slot);
      ImGui::PopTextWrapPos();
      ImGui::EndGroup();
      ImGui::PopStyleVar();
      const ImVec2 wmin = ImGui::GetWindowPos();
      const ImVec2 wsize = ImGui::GetWindowSize();
      taken = Rect::from_size({wmin.x, wmin.y}, {wsize.x, wsize.y});
    }
    app.control_menu_open = true;
    app.control_menu_rect = taken;
    if (app.input_capture) {
      app.input_capture->control_overlay_rect = Rect{{std::min(taken.min.x, g.pill.min.x), std::min(taken.min.y, g.pill.min.y)},
                                        {std::max(taken.max.x, g.pill.max.x), std::max(taken.max.y, g.pill.max.y)}};
    }
    return slot.chosen();
  }
  // 8. Closed.
  app.control_menu_open = false;
  if (app.input_capture) app.input_capture->control_overlay_rect = g.pill;
  if (active && stream) {
    if (auto refusal = recent_refusal(stream->control_status, app.clock().now())) {
      Frame frame = Frame::filled(p.surface, 10, 10);
      frame.stroke = p.rose;
      frame.stroke_width = 1;
      AreaScope line(ctx, "control-refusal", Anchor::TopLeft, {g.pill.min.x, g.pill.max.y + 4}, Layer::Foreground,
                     1.0f, frame);
      menu_text(ctx, refusal_text(*refusal), p.rose, 12);
      ctx.repaint_signal()->request_repaint_after(std::chrono::milliseconds(250), "control refusal");
    }
  }
  return std::nullopt;
}

}  // namespace tavimo::ui::room
