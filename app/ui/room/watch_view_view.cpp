/*
 * Draws one watched stream for one frame and returns the action the user chose, if there was one.
 * What floats over the video is submitted first on an upper draw channel, then the hit area, the
 * picture, the capture state, the keys and the menu on the lower one, and the channels are merged
 * at the end. The helpers share the viewport, pointer times and flags kept in the UI memory,
 * mostly keyed by stream, and the running capture in app.input_capture. Several flags are read
 * before the step that renews them, so they lag by a frame.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "app/decode/video_color_pass.hpp"
#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/latency_overlay.hpp"
#include "app/ui/room/reception_actions.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/room/viewer_menu.hpp"
#include "app/ui/room/watch_hud.hpp"
#include "app/ui/room/watch_view.hpp"
#include "app/ui/toolkit/animation.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui::room {
namespace {

ImVec2 im(Vec2 v) { return {v.x, v.y}; }

constexpr Color32 kBorder = Color32::rgb(0x334155);
constexpr Color32 kPausedBorder = Color32::rgb(0x60A5FA);
constexpr Color32 kCardFill = Color32::rgb(0x121620);
constexpr Color32 kCardText = Color32::rgb(0xE2E8F0);

// The card centred on the view: its text wrapped and centred, the reception actions under it.
void status_card(app::App& app, UiContext& ctx, const session::WatchedStream& stream, const Rect& view,
                 const std::string& text) {
  // The card stays 24 narrower than the view and at most 396 wide, but never under 48: a view 1000
  // wide gives a card of 396 with 372 for the text, a view 60 wide gives 48 with 24 for the text.
  const float width = std::max(std::min(view.width(), 420.0f) - 24.0f, 48.0f);
  const float inner = width - 24.0f;
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // The wrapped lines.
  std::vector<std::string_view> lines;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    // The wrap call takes a scale and not a pixel size, so the current size is divided by the
    // font's own.
    const char* brk = font->CalcWordWrapPositionA(1.0f * size / font->FontSize, at, end, inner);
    // When nothing fits in the width, one byte is taken all the same; without that step the loop
    // would not move forward.
    if (brk == at) brk = std::min(end, at + 1);
    std::string_view line(at, static_cast<std::size_t>(brk - at));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.remove_suffix(1);
    // The line is a view into the caller's text, which must stay unchanged until the drawing loop
    // below is done.
    lines.push_back(line);
    // Spaces and newlines at the break are skipped, so the next line begins on a word and blank
    // lines between paragraphs take no height.
    at = brk;
    while (at < end && (*at == ' ' || *at == '\n')) ++at;
  }
  const float line_h = ImGui::GetTextLineHeight();
  const float text_h = line_h * static_cast<float>(lines.size());
  const float buttons_h = ImGui::GetFrameHeight();
  // Padding, text, gap, one row of buttons, padding. Two lines of 13 and a frame height of 19 give
  // 12 + 26 + 8 + 19 + 12 = 77.
  const float height = 12 + text_h + 8 + buttons_h + 12;
  const Vec2 c = view.center();
  const Rect card = Rect::from_size({c.x - width / 2, c.y - height / 2}, {width, height});
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(im(card.min), im(card.max), kCardFill.packed(), 8.0f);
  float y = card.min.y + 12;
  for (const auto& line : lines) {
    // The lines are already cut, so wrapping is switched off here; the measure only serves to
    // centre each line by itself.
    const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + line.size());
    const Vec2 p{c.x - s.x / 2, y};
    draw->AddText(font, size, im(p), kCardText.packed(), line.data(), line.data() + line.size());
    record_text_run(ctx, line, Rect::from_size(p, {s.x, s.y}), kCardText);
    y += line_h;
  }
  // After the loop y lies just under the last line, so the actions begin 8 below the text, as
  // counted in the height above.
  ImGui::SetCursorScreenPos(ImVec2(card.min.x + 12, y + 8));
  ImGui::PushID("reception");
  ImGui::BeginGroup();
  reception_actions(app, ctx, stream);
  ImGui::EndGroup();
  ImGui::PopID();
}


constexpr Color32 kCapturedBorder = Color32::rgb(0xF59E0B);
constexpr Color32 kBadgeFill = Color32::rgb(0x334155);
constexpr Color32 kBadgePausedFill = Color32::rgb(0x1D4ED8);

Color32 faded(Color32 c, float opacity) {
  // Only the alpha changes: 204 at opacity 0.5 becomes 102. The clamp keeps an opacity outside 0
  // to 1 from leaving the byte's range in the cast.
  return {c.r, c.g, c.b, static_cast<std::uint8_t>(std::clamp(static_cast<float>(c.a) * opacity, 0.0f, 255.0f))};
}

// The capture's badge and hint on a pill centred 62 (95 in fullscreen) above the view's bottom.
void capture_hints(UiContext& ctx, const Rect& view, const CaptureHint& hint, bool paused, bool fullscreen,
                   float opacity) {
  ImFont* badge_font = theme::font_for(ctx, theme::FontFamily::SidebarInterBold, 10);
  ImFont* text_font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 11);
  // Both fonts are needed to measure the pill, so without either one nothing is drawn in this
  // frame.
  if (!badge_font || !text_font) return;
  const ImVec2 badge_size = badge_font->CalcTextSizeA(10, FLT_MAX, 0, hint.badge.c_str());
  const ImVec2 text_size = text_font->CalcTextSizeA(11, FLT_MAX, 0, hint.text.c_str());
  const float badge_w = badge_size.x + 16;
  // The pill is measured before it is drawn, because its width decides where the badge starts. A
  // badge text of 40 and a hint of 200 give 10 + 56 + 8 + 200 + 10 = 284.
  const float width = 10 + badge_w + 8 + text_size.x + 10;
  const float height = 28;
  // This is the centre line shared by the pill, the badge and both texts; each is placed half its
  // own height above it.
  const float cy = view.max.y - (fullscreen ? 95.0f : 62.0f);
  const Rect pill = Rect::from_size({view.center().x - width / 2, cy - height / 2}, {width, height});
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(im(pill.min), im(pill.max), faded(Color32{10, 12, 16, 204}, opacity).packed(), 8.0f);
  draw->AddRect(im(pill.min), im(pill.max), faded(Color32{48, 52, 59, 255}, opacity).packed(), 8.0f, 0, 1.0f);
  const Rect badge = Rect::from_size({pill.min.x + 10, cy - 9}, {badge_w, 18});
  draw->AddRectFilled(im(badge.min), im(badge.max), faded(paused ? kBadgePausedFill : kBadgeFill, opacity).packed(),
                      9.0f);
  const Color32 white = faded(Color32::rgb(0xFFFFFF), opacity);
  const Vec2 badge_at{badge.min.x + 8, cy - badge_size.y / 2};
  draw->AddText(badge_font, 10, im(badge_at), white.packed(), hint.badge.c_str());
  record_text_run(ctx, hint.badge, Rect::from_size(badge_at, {badge_size.x, badge_size.y}), white);
  const Vec2 text_at{badge.max.x + 8, cy - text_size.y / 2};
  draw->AddText(text_font, 11, im(text_at), white.packed(), hint.text.c_str());
  record_text_run(ctx, hint.text, Rect::from_size(text_at, {text_size.x, text_size.y}), white);
}

// The host's cursor over the video, clipped to the drawn rectangle.
void host_cursor_overlay(app::App& app, UiContext& ctx, const session::WatchedStream& s, const WatchGeometry& g,
                         bool captured_here) {
  const auto& cursor = s.host_cursor;
  // Needs a controlled stream with a known cursor position, a visible part of the picture and a
  // frame width. Written as !(x > 0), the tests also turn away a NaN extent.
  if (!s.control || !cursor.position || !(g.uv.width() > 0) || !(g.uv.height() > 0) || s.width == 0) return;
  const auto& capture = app.input_capture;
  // captured_here comes first because input_capture may be empty; the caller sets it only when a
  // capture exists and belongs to this stream. With a running absolute capture the cursor is drawn
  // at the local pointer and not at the position in the stream's status.
  const bool absolute_here = captured_here && !capture->paused && !capture->relative();
  std::optional<Vec2> at;
  if (absolute_here) {
    const auto pointer = ctx.pointer_pos();
    // Over the control overlay the pointer serves the overlay, so no host cursor is drawn under
    // it.
    if (pointer && capture->control_overlay_rect && capture->control_overlay_rect->contains(*pointer)) return;
    if (pointer && g.drawn.contains(*pointer)) at = *pointer;
  } else {
    // In the other cases the reported position is mapped through the visible part of the picture,
    // so it follows zoom and pan.
    at = host_cursor_point(g.drawn, g.uv, cursor.position->first, cursor.position->second);
  }
  if (!at) return;
  if (!host_cursor_drawn(app.user_settings.host_cursor, cursor.shown, cursor.shape != nullptr, cursor.off_monitor))
    return;
  const float k = host_cursor_scale(g.drawn, g.uv, s.width);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // All early returns lie above this push; a return added before PopClipRect would leave the clip
  // in force for later drawing.
  draw->PushClipRect(im(g.drawn.min), im(g.drawn.max), true);
  std::optional<TextureId> texture;
  if (cursor.shape) texture = app.load_cursor_texture(ctx, s.stream, *cursor.shape);
  if (texture) {
    // The hotspot and not the corner has to land on the point: with a hotspot at 4, a scale of 0.5
    // and the point at x 100, the image starts at x 98.
    const Vec2 min{at->x - static_cast<float>(cursor.shape->hotspot_x) * k,
                   at->y - static_cast<float>(cursor.shape->hotspot_y) * k};
    const Vec2 max{min.x + static_cast<float>(cursor.shape->width) * k,
                   min.y + static_cast<float>(cursor.shape->height) * k};
    draw->AddImage(texture->to_imgui(), im(min), im(max));
  } else {
    const auto pts = arrow_cursor_points(*at, k);
    // arrow_cursor_points must give seven points: the array has room for no more, and the pieces
    // and the outline below read all seven.
    ImVec2 v[7];
    for (std::size_t i = 0; i < pts.size(); ++i) v[i] = im(pts[i]);
    const ImU32 black = Color32::rgb(0x000000).packed();
    // The concave arrow as convex pieces: three triangles of the head and the tail's quad.
    draw->AddTriangleFilled(v[0], v[1], v[2], black);
    draw->AddTriangleFilled(v[0], v[2], v[5], black);
    draw->AddTriangleFilled(v[0], v[5], v[6], black);
    draw->AddQuadFilled(v[2], v[3], v[4], v[5], black);
    draw->AddPolyline(v, 7, Color32::rgb(0xFFFFFF).packed(), ImDrawFlags_Closed, 1.0f);
  }
  draw->PopClipRect();
}

// The software-decoding pill; a click opens the statistics on the stream.
void software_pill(app::App& app, UiContext& ctx, const session::WatchedStream& s, const Rect& view, float opacity,
                   float lift) {
  ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 11);
  if (!font) return;
  // The notice is read without a test, so the caller has to check that it is set, as
  // draw_watch_view does.
  const std::string& text = *s.software_notice;
  const ImVec2 size = font->CalcTextSizeA(11, FLT_MAX, 0, text.c_str());
  const float cy = view.max.y - (app.fullscreen ? 95.0f : 62.0f) - lift;
  // The pill leaves 10 at each side of the text and 5 above and below: a text of 100 by 13 gives
  // 120 by 23.
  const Rect pill = Rect::from_size({view.center().x - size.x / 2 - 10, cy - size.y / 2 - 5}, {size.x + 20, size.y + 10});
  const Response r = interact(ctx, Id("software").with(s.stream), pill);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(im(pill.min), im(pill.max), faded(Color32{0xD9, 0x77, 0x06, 204}, opacity).packed(), 8.0f);
  const Color32 ink = faded(Color32::rgb(0xFBBF24), opacity);
  draw->AddText(font, 11, ImVec2(pill.min.x + 10, pill.min.y + 5), ink.packed(), text.c_str());
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = text;
  node.rect = pill;
  // The same id as in the interact call above, so the access node and the clickable area stand for
  // one widget.
  node.id = Id("software").with(s.stream);
  node.text_color = ink;
  ctx.add_access_node(std::move(node));
  if (r.clicked) open_stream_diagnostics(app, ctx, s.stream);
}

// Sends the view's pointer icon. The window keeps an icon until told otherwise, so once no watch view asks
// for one the default comes back: from the first view drawn after that, unless another view set an icon
// earlier in the same frame.
void pointer_icon(UiContext& ctx, std::optional<CursorIcon> icon) {
  // Neither id contains the stream, so the watch views share them; that is how one view knows that
  // another has set an icon in this frame.
  const Id in_force("watch-pointer-icon");
  const Id sent_in("watch-pointer-icon-frame");
  if (icon) {
    ctx.send_viewport_command(viewport::SetCursorIcon{*icon});
    ctx.memory().set(in_force, true);
    ctx.memory().set(sent_in, ctx.frame_number());
  } else if (ctx.memory().get<bool>(in_force).value_or(false) &&
             ctx.memory().get<std::uint64_t>(sent_in) != ctx.frame_number()) {
    // Clearing the flag makes the default go out once and not on each later frame, which would
    // override icons set elsewhere.
    ctx.memory().set(in_force, false);
    ctx.send_viewport_command(viewport::SetCursorIcon{CursorIcon::Default});
  }
}

}  // namespace

// Needs a current ImGui window, whose draw list and cursor it uses. Between the second read of the
// stored viewport and the write at the end, changes must go into vp, since that write replaces
// whatever is stored. There is no early return, so the channels, the pushed id and the viewport
// are always settled at the bottom.
std::optional<ViewerAction> draw_watch_view(app::App& app, UiContext& ctx, const session::WatchedStream& s,
                                            const Rect& rect, bool large) {
  // The stream's id keeps the menu popup apart from that of other views, which use the same popup
  // name. The IsPopupOpen test below depends on being in this scope too.
  ImGui::PushID(static_cast<int>(s.stream));
  WatchViewport vp = stored_viewport(ctx, s.stream);
  // Kept because the overlays move the layout cursor; it is put back before the video area and
  // again at the end.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // What lies over the video takes the pointer before the video area does, so it goes first, drawn on the upper
  // channel: 11. the software-decoding pill, 16. the status card, 13. the HUD and 15. the quick telemetry.
  const bool captured_now = app.input_capture && app.input_capture->stream == s.stream;
  // A draw list's channels do not nest, so nothing drawn into this list before the merge may split
  // it again.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  // 13. The HUD, shown for 3 s after the pointer moves over the view or while it rests on the chrome; not over
  // a running capture. Its clicks replace the keys' choice, so they go into a slot of their own.
  ViewerActionSlot hud_slot;
  // Declared outside the block because the pointer icon further down depends on it.
  bool hud_shown = false;
  {
    const Id moved_id = Id("watch-pointer-moved").with(s.stream);
    const Id last_id = Id("watch-pointer-at").with(s.stream);
    const auto pointer = ctx.pointer_pos();
    const auto last = ctx.memory().get<Vec2>(last_id);
    const bool pressed = ctx.pointer_pressed(0) || ctx.pointer_pressed(1) || ctx.pointer_pressed(2);
    // 9. Keyboard navigation mode: from a Tab until the pointer moves or a button goes down.
    const Id keyboard_id = Id("preview-keyboard").with(s.stream);
    // Without a position from an earlier frame nothing counts as moved, so the pointer's first
    // appearance does not end keyboard mode.
    const bool moved_anywhere = pointer && last && !(*last == *pointer);
    const bool keyboard = watch_keyboard_mode(ctx.memory().get<bool>(keyboard_id).value_or(false),
                                              ctx.key_pressed(keys::Tab), moved_anywhere, pressed);
    ctx.memory().set(keyboard_id, keyboard);
    // Here, unlike above, a first appearance does count, as does a press without movement; both
    // restart the 3 s.
    if (pointer && rect.contains(*pointer) && (!last || !(*last == *pointer) || pressed)) {
      ctx.memory().set(moved_id, ctx.time());
      app.last_pointer_activity = ctx.time();
    }
    // Written only after the comparisons above, which need the earlier position.
    if (pointer) ctx.memory().set(last_id, *pointer);
    // A view the pointer has never moved over reads as idle for a billion seconds, so the 3 s test
    // fails.
    const double since = ctx.time() - ctx.memory().get<double>(moved_id).value_or(-1e9);
    const bool chrome = ctx.memory().get<bool>(Id("preview-hud-chrome").with(s.stream)).value_or(false);
    const bool over_view = pointer && rect.contains(*pointer);
    // The focus is stored after the interact call below, so this value comes from the frame
    // before.
    const bool focused = ctx.memory().get<bool>(Id("watch-focus").with(s.stream)).value_or(false);
    // A capture overrides everything. Keyboard mode, open telemetry, focus or an open menu hold
    // the HUD wherever the pointer is, while the 3 s and the chrome count only over the view:
    // leaving after 1 s starts the fade at once.
    const bool shown = !captured_now && (keyboard || quick_telemetry_open(ctx, s.stream) || focused ||
                                         ImGui::IsPopupOpen("viewer-menu") ||
                                         (over_view && (since < 3.0 || chrome)));
    const float opacity = animate_bool_with_time(ctx, Id("watch-hud").with(s.stream), shown,
                                                 std::chrono::milliseconds(200));
    // A resting pointer may bring no new frame, so one is asked for; otherwise the end of the 3 s
    // could go unnoticed.
    if (shown) ctx.request_repaint_after(std::chrono::milliseconds(100), "watch hud");
    hud_shown = shown;
    // Stays true while the HUD fades out after shown has gone false; a capture drops it without a
    // fade.
    const bool hud_drawn = (opacity > 0.001f || shown) && !captured_now;
    // 11. The software-decoding pill: in fullscreen only with the HUD, at its opacity; above the hint pill of a
    // controlled stream while the HUD is shown.
    if (std::holds_alternative<session::ViewerState::Playing>(s.state.value) && s.software_notice && !captured_now &&
        (!app.fullscreen || hud_drawn))
      software_pill(app, ctx, s, rect, app.fullscreen ? opacity : 1.0f, s.control && shown ? 34.0f : 0.0f);
    // The card depends on the stream's state alone, so it appears during a capture too.
    if (auto text = status_card_text(s.state)) status_card(app, ctx, s, rect, *text);
    // When the HUD is not drawn its chrome flag is cleared, because a leftover true would hold the
    // HUD open the next time the pointer rests on the view.
    if (hud_drawn)
      draw_watch_hud(app, ctx, s, rect, shown, opacity, hud_slot);
    else
      ctx.memory().set(Id("preview-hud-chrome").with(s.stream), false);
    // 15. The quick telemetry window.
    if (quick_telemetry_open(ctx, s.stream) && !captured_now) draw_quick_telemetry(app, ctx, s, rect);
    vp = stored_viewport(ctx, s.stream);  // the HUD's zoom buttons wrote it
  }
  // From here on drawing lands below the overlays, although it is submitted after them.
  draw->ChannelsSetCurrent(0);
  // 1. The video area's sense.
  ImGui::SetCursorScreenPos(cursor);
  const Response r = interact(ctx, Id("tile").with(s.stream), rect);
  ctx.memory().set(Id("watch-focus").with(s.stream), r.has_focus);
  // 2. The black frame.
  const float radius = app.fullscreen ? 0.0f : 12.0f;
  draw->AddRectFilled(im(rect.min), im(rect.max), Color32::rgb(0x000000).packed(), radius);
  // 3. Fit, wheel and gesture zoom, drag.
  const std::uint32_t w = s.width, h = s.height;
  // The view or the frame may have changed size since the viewport was stored, so the pan is
  // brought within limits before it is used.
  vp = clamp_pan(vp, rect, w, h);
  if (r.hovered) {
    // A factor of exactly 1 stands for no zoom input and leaves the viewport alone.
    const float factor = wheel_zoom_factor(ctx.zoom_delta(), ctx.scroll_delta().y, app.fullscreen);
    if (factor != 1.0f) {
      const Vec2 pointer = ctx.pointer_pos().value_or(rect.center());
      const Vec2 c = rect.center();
      // The zoom point is given relative to the view's centre: a pointer at x 700 in a view
      // centred on 500 gives 200. Without a pointer the offset is zero, the same point the zoom
      // keys use.
      vp = zoom_about(vp, factor, {pointer.x - c.x, pointer.y - c.y}, rect, w, h);
    }
  }
  // At zoom 1 a drag does not pan. The threshold of 0 replaces ImGui's default distance, so the
  // picture follows from the first pixel.
  const bool dragging = vp.zoom > 1.0f && r.pressed && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f);
  if (dragging) {
    const ImVec2 d = ImGui::GetIO().MouseDelta;
    vp = drag_pan(vp, {d.x, d.y}, rect, w, h);
  }
  pointer_icon(ctx, watch_pointer_icon(app.fullscreen, hud_shown, dragging, r.hovered, vp.zoom));
  // Taken after wheel and drag, so these show in this frame. The zoom keys come later and change
  // only vp, so their effect is seen in the next frame.
  const WatchGeometry g = watch_geometry(rect, w, h, vp);
  // 4. The video.
  if (s.frame_slot && g.drawn.is_positive()) {
    const protocol::ColorSpec color = watch_color(s.color_decoded, s.color_announced);
    const decode::VideoColorInputs inputs = decode::video_color_inputs(color, app.hdr_surface);
    // Without a texture nothing is drawn here and the black frame stays visible.
    if (auto texture = app.present_stream_frame(s.stream, *s.frame_slot, s.latency_trace.get(), inputs)) {
      // 16-bit HDR frames on an HDR surface go straight to the target through the colour pass.
      const auto entry = app.stream_textures.entries.find(s.stream);
      // A stream with no texture entry counts as not prepared.
      const bool prepared = entry != app.stream_textures.entries.end() && entry->second.hdr_bound;
      if (hdr_passthrough_allowed(app.hdr_surface, s.decodes_16bit, s.color_decoded, s.color_announced, prepared)) {
        // The callback needs the visible part of the picture as left, top, right, bottom, so that
        // zoom and pan hold on this path as they do for AddImage.
        const std::array<float, 4> source{g.uv.min.x, g.uv.min.y, g.uv.max.x, g.uv.max.y};
        ctx.add_paint_callback(draw, g.drawn,
                               std::make_shared<decode::VideoColorCallback>(
                                   s.stream, decode::video_color_inputs(color, true, source)));
      } else {
        // A white tint leaves the picture's colours unchanged.
        draw->AddImage(texture->to_imgui(), im(g.drawn.min), im(g.drawn.max), im(g.uv.min), im(g.uv.max),
                       Color32::rgb(0xFFFFFF).packed());
      }
    }
  }
  // 5. The border.
  draw->AddRect(im(rect.min), im(rect.max), kBorder.packed(), radius, 0, 1.0f);
  // 6. Capture: begun by a click on a controlled stream; its rectangles follow the view while it runs.
  const bool captured_here = app.input_capture && app.input_capture->stream == s.stream;
  const std::array<float, 4> video_rect{g.drawn.min.x, g.drawn.min.y, g.drawn.max.x, g.drawn.max.y};
  const std::array<float, 4> source_uv{g.uv.min.x, g.uv.min.y, g.uv.max.x, g.uv.max.y};
  if (captured_here) {
    // Renewed on each frame, because zoom, pan or a resized view moves the picture while the
    // capture goes on.
    app.input_capture->video_rect = video_rect;
    app.input_capture->source_uv = source_uv;
    app.input_capture->auto_relative = pointer_hint_relative(s.pointer_hint);
    if (app.input_capture->paused) {
      draw->AddRect(im(rect.min), im(rect.max), kPausedBorder.packed(), radius, 0, 2.0f);
      if (r.clicked) app.resume_input_capture(ctx);
    } else {
      draw->AddRect(im(rect.min), im(rect.max), kCapturedBorder.packed(), radius, 0, 2.0f);
    }
    // Read again after the click above, which may have resumed the capture, so the hints show the
    // new state.
    const bool paused = app.input_capture->paused;
    const bool target =
        capture_hints_shown(paused, app.control_menu_open, ctx.time() - app.input_capture->started_at);
    const float opacity =
        animate_bool_with_time(ctx, Id("capture-hints").with(s.stream), target, std::chrono::milliseconds(250));
    // The hints depend on the time since the capture began, so frames must keep coming while they
    // are up.
    if (target) ctx.request_repaint_after(std::chrono::milliseconds(100), "capture hints");
    if (opacity > 0.001f) {
      // The stored number is capped at 2 before the cast: 5 is treated as 2.
      const auto mode = static_cast<CaptureMode>(std::min<std::uint8_t>(app.input_capture->mouse_mode, 2));
      capture_hints(ctx, rect, capture_hint(paused, mode, app.input_capture->relative()), paused, app.fullscreen,
                    opacity);
    }
  } else if (s.control && (r.clicked || (app.fullscreen && app.capture_request == s.stream))) {
    // A click, or entering fullscreen on this stream with capture on fullscreen, begins the capture.
    if (app.capture_request == s.stream) app.capture_request.reset();
    // captured_here stays false for the rest of this frame, so the capture border and hints start
    // with the next one and the keys below are still handled now.
    app.begin_input_capture(ctx, s.stream, video_rect, source_uv, pointer_hint_relative(s.pointer_hint));
  }
  host_cursor_overlay(app, ctx, s, g, captured_here);
  // 7. The latency overlay while captured here or in fullscreen.
  if ((captured_here || app.fullscreen) && app.user_settings.stats_overlay != settings::Overlay::Off)
    latency_breakdown(ctx, rect, s, app.user_settings.stats_overlay, app.user_settings.stats_corner, app.fullscreen,
                      app.clock().now());
  // 12. Keys, not while captured.
  ViewerActionSlot slot;
  // Consuming a key takes it from whoever asks later, so only a view that is hovered, focused or
  // fullscreen may do it.
  if (!captured_here && (r.hovered || r.has_focus || app.fullscreen)) {
    WatchKeyPresses keys;
    keys.fullscreen = ctx.consume_key(kNoModifiers, watch_keys::F);
    // Without audio the M key is not consumed and stays available to others.
    keys.mute = s.audio_started && ctx.consume_key(kNoModifiers, keys::M);
    // Both keys of a pair are taken, so neither reaches a later widget.
    const bool equal = ctx.consume_key(kNoModifiers, watch_keys::Equal);
    const bool keypad_add = ctx.consume_key(kNoModifiers, watch_keys::KeypadAdd);
    const bool minus = ctx.consume_key(kNoModifiers, watch_keys::Minus);
    const bool keypad_subtract = ctx.consume_key(kNoModifiers, watch_keys::KeypadSubtract);
    keys.zoom_in = equal || keypad_add;
    keys.zoom_out = minus || keypad_subtract;
    keys.reset = ctx.consume_key(kNoModifiers, keys::Digit0);
    // Gets the viewport as wheel and drag have left it, so all zoom inputs of one frame add up.
    const WatchKeyOutcome out = apply_watch_keys(keys, vp, s.stream, s.audio_started, s.muted, rect, w, h);
    vp = out.viewport;
    if (out.action) slot.choose(*out.action);
  }
  // The order of the calls to choose sets the precedence: a HUD click replaces a key's action, and
  // a menu entry below replaces both.
  if (hud_slot.chosen()) slot.choose(*hud_slot.chosen());
  // 14. The context menu on a secondary click.
  if (r.secondary_clicked) ImGui::OpenPopup("viewer-menu");
  if (ImGui::BeginPopup("viewer-menu")) {
    for (const ViewerMenuEntry& e : viewer_menu_entries(s, large, app.mouse_modes)) {
      switch (e.kind) {
        case MenuEntryKind::Separator:
          ImGui::Separator();
          break;
        case MenuEntryKind::Label:
          ImGui::TextDisabled("%s", e.text.c_str());
          break;
        case MenuEntryKind::Radio:
          if (ImGui::RadioButton(e.text.c_str(), e.selected)) {
            // A radio entry must carry a mouse mode, which is read without a test. It changes the
            // mode directly and puts nothing in the slot.
            set_stream_mouse_mode(app.mouse_modes, app.input_capture, s.stream, *e.mouse_mode);
            ImGui::CloseCurrentPopup();
          }
          break;
        case MenuEntryKind::Button:
        case MenuEntryKind::Selectable:
          if (ImGui::Selectable(e.text.c_str(), e.selected)) {
            slot.choose(e.action);
            ImGui::CloseCurrentPopup();
          }
          break;
      }
    }
    ImGui::EndPopup();
  }
  // 17. A double click counts only when nothing else was chosen.
  if (slot.empty() && r.double_clicked) {
    ViewerAction a;
    a.kind = app::viewer_kind::Fullscreen;
    a.stream = s.stream;
    slot.choose(a);
  }
  // Joins the channels in order, lower first, which puts the overlays over the video.
  draw->ChannelsMerge();
  // 18. The viewport back.
  store_viewport(ctx, s.stream, vp);
  ImGui::SetCursorScreenPos(cursor);
  // The widgets above left the cursor in various places; one dummy of the view's size makes the
  // surrounding layout move on by exactly that area.
  ImGui::Dummy(ImVec2(rect.width(), rect.height()));
  ImGui::PopID();
  return slot.chosen();
}

}  // namespace tavimo::ui::room
