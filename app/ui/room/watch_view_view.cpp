#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>

#include "app/decode/video_color_pass.hpp"
#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/reception_actions.hpp"
#include "app/ui/room/watch_view.hpp"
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
  const float width = std::max(std::min(view.width(), 420.0f) - 24.0f, 48.0f);
  const float inner = width - 24.0f;
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  // The wrapped lines.
  std::vector<std::string_view> lines;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    const char* brk = font->CalcWordWrapPositionA(1.0f * size / font->FontSize, at, end, inner);
    if (brk == at) brk = std::min(end, at + 1);
    std::string_view line(at, static_cast<std::size_t>(brk - at));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.remove_suffix(1);
    lines.push_back(line);
    at = brk;
    while (at < end && (*at == ' ' || *at == '\n')) ++at;
  }
  const float line_h = ImGui::GetTextLineHeight();
  const float text_h = line_h * static_cast<float>(lines.size());
  const float buttons_h = ImGui::GetFrameHeight();
  const float height = 12 + text_h + 8 + buttons_h + 12;
  const Vec2 c = view.center();
  const Rect card = Rect::from_size({c.x - width / 2, c.y - height / 2}, {width, height});
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(im(card.min), im(card.max), kCardFill.packed(), 8.0f);
  float y = card.min.y + 12;
  for (const auto& line : lines) {
    const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + line.size());
    const Vec2 p{c.x - s.x / 2, y};
    draw->AddText(font, size, im(p), kCardText.packed(), line.data(), line.data() + line.size());
    record_text_run(ctx, line, Rect::from_size(p, {s.x, s.y}), kCardText);
    y += line_h;
  }
  ImGui::SetCursorScreenPos(ImVec2(card.min.x + 12, y + 8));
  ImGui::PushID("reception");
  ImGui::BeginGroup();
  reception_actions(app, ctx, stream);
  ImGui::EndGroup();
  ImGui::PopID();
}

}  // namespace

std::optional<ViewerAction> draw_watch_view(app::App& app, UiContext& ctx, const session::WatchedStream& s,
                                            const Rect& rect, bool large) {
  ImGui::PushID(static_cast<int>(s.stream));
  WatchViewport vp = stored_viewport(ctx, s.stream);
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // 1. The video area's sense.
  const Response r = interact(ctx, Id("tile").with(s.stream), rect);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // 2. The black frame.
  const float radius = app.fullscreen ? 0.0f : 12.0f;
  draw->AddRectFilled(im(rect.min), im(rect.max), Color32::rgb(0x000000).packed(), radius);
  // 3. Fit, wheel and gesture zoom, drag.
  const std::uint32_t w = s.width, h = s.height;
  vp = clamp_pan(vp, rect, w, h);
  if (r.hovered) {
    const float factor = wheel_zoom_factor(ctx.zoom_delta(), ctx.scroll_delta().y, app.fullscreen);
    if (factor != 1.0f) {
      const Vec2 pointer = ctx.pointer_pos().value_or(rect.center());
      const Vec2 c = rect.center();
      vp = zoom_about(vp, factor, {pointer.x - c.x, pointer.y - c.y}, rect, w, h);
    }
  }
  if (vp.zoom > 1.0f && r.pressed && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
    const ImVec2 d = ImGui::GetIO().MouseDelta;
    vp = drag_pan(vp, {d.x, d.y}, rect, w, h);
  }
  const WatchGeometry g = watch_geometry(rect, w, h, vp);
  // 4. The video.
  if (s.frame_slot && g.drawn.is_positive()) {
    const protocol::ColorSpec color = watch_color(s.color_decoded, s.color_announced);
    const decode::VideoColorInputs inputs = decode::video_color_inputs(color, app.hdr_surface);
    if (auto texture = app.present_stream_frame(s.stream, *s.frame_slot, s.latency_trace.get(), inputs)) {
      draw->AddImage(texture->to_imgui(), im(g.drawn.min), im(g.drawn.max), im(g.uv.min), im(g.uv.max),
                     Color32::rgb(0xFFFFFF).packed());
    }
  }
  // 5. The border.
  draw->AddRect(im(rect.min), im(rect.max), kBorder.packed(), radius, 0, 1.0f);
  // 6. Capture: begun by a click on a controlled stream; its rectangles follow the view while it runs.
  const bool captured_here = app.input_capture && app.input_capture->stream == s.stream;
  const std::array<float, 4> video_rect{g.drawn.min.x, g.drawn.min.y, g.drawn.max.x, g.drawn.max.y};
  const std::array<float, 4> source_uv{g.uv.min.x, g.uv.min.y, g.uv.max.x, g.uv.max.y};
  if (captured_here) {
    app.input_capture->video_rect = video_rect;
    app.input_capture->source_uv = source_uv;
    if (app.input_capture->paused) {
      draw->AddRect(im(rect.min), im(rect.max), kPausedBorder.packed(), radius, 0, 2.0f);
      if (r.clicked) app.resume_input_capture(ctx);
    }
  } else if (s.control && r.clicked) {
    app.begin_input_capture(ctx, s.stream, video_rect, source_uv, pointer_hint_relative(s.pointer_hint));
  }
  // 12. Keys, not while captured.
  ViewerActionSlot slot;
  if (!captured_here && (r.hovered || r.has_focus || app.fullscreen)) {
    WatchKeyPresses keys;
    keys.fullscreen = ctx.consume_key(kNoModifiers, watch_keys::F);
    keys.mute = s.audio_started && ctx.consume_key(kNoModifiers, keys::M);
    // Both keys of a pair are taken, so neither reaches a later widget.
    const bool equal = ctx.consume_key(kNoModifiers, watch_keys::Equal);
    const bool keypad_add = ctx.consume_key(kNoModifiers, watch_keys::KeypadAdd);
    const bool minus = ctx.consume_key(kNoModifiers, watch_keys::Minus);
    const bool keypad_subtract = ctx.consume_key(kNoModifiers, watch_keys::KeypadSubtract);
    keys.zoom_in = equal || keypad_add;
    keys.zoom_out = minus || keypad_subtract;
    keys.reset = ctx.consume_key(kNoModifiers, keys::Digit0);
    const WatchKeyOutcome out = apply_watch_keys(keys, vp, s.stream, s.audio_started, s.muted, rect, w, h);
    vp = out.viewport;
    if (out.action) slot.choose(*out.action);
  }
  // 16. The status card.
  if (auto text = status_card_text(s.state)) status_card(app, ctx, s, rect, *text);
  // 17. A double click counts only when nothing else was chosen.
  if (slot.empty() && r.double_clicked) {
    ViewerAction a;
    a.kind = app::viewer_kind::Fullscreen;
    a.stream = s.stream;
    slot.choose(a);
  }
  // 18. The viewport back.
  store_viewport(ctx, s.stream, vp);
  ImGui::SetCursorScreenPos(cursor);
  ImGui::Dummy(ImVec2(rect.width(), rect.height()));
  ImGui::PopID();
  (void)large;
  return slot.chosen();
}

}  // namespace tavimo::ui::room
