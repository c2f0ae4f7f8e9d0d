/*
 * Draws the watch view's overlay with Dear ImGui, immediate mode, once per frame. draw_watch_hud
 * gets texts and rectangles from the layout functions, paints back to front and handles each click
 * right beside the element it belongs to. Clicks end in different places: the action slot, a
 * command sent through the app, the selected stream, or values kept in the context memory under
 * ids that include the stream. The telemetry window's open flag is such a value, toggled here and
 * read by quick_telemetry_open. draw_quick_telemetry does not look at that flag, so its caller
 * decides whether to draw it.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <fmt/format.h>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/icon_painters.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/control_bar.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/room/preview_metrics.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/room/watch_hud.hpp"
#include "app/ui/room/watch_view.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui::room {
namespace {

ImVec2 hv(Vec2 v) { return {v.x, v.y}; }

// Opacity scales the colour's own alpha, so translucent fills fade in step with solid ones: alpha
// 230 at 0.5 becomes 115. The clamp comes before the cast because converting an out-of-range float
// to an 8-bit integer is undefined.
ImU32 hud_ink(Color32 c, float opacity) {
  return Color32{c.r, c.g, c.b, static_cast<std::uint8_t>(std::clamp(static_cast<float>(c.a) * opacity, 0.0f, 255.0f))}
      .packed();
}

constexpr Color32 kBarFill = Color32{0x17, 0x18, 0x1C, 230};
constexpr Color32 kBarEdge = Color32::rgb(0x535C69);
constexpr Color32 kButtonLabel = Color32::rgb(0xE2E8F0);

void hud_text(UiContext& ctx, Vec2 at, std::string_view text, theme::FontFamily family, float size, Color32 colour,
              float opacity) {
  // Without a font or text nothing is drawn and no text run is recorded.
  ImFont* font = theme::font_for(ctx, family, size);
  if (!font || text.empty()) return;
  ImGui::GetWindowDrawList()->AddText(font, size, hv(at), hud_ink(colour, opacity), text.data(),
                                      text.data() + text.size());
  // Measured without wrapping, so the recorded rectangle covers the run as drawn. The recorded
  // colour is the one before fading.
  const ImVec2 s = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  record_text_run(ctx, text, Rect::from_size(at, {s.x, s.y}), colour);
}

void hud_tooltip(std::string_view text) {
  ImGui::BeginTooltip();
  // Passing both ends suits a string_view, which need not end in a null character, and unformatted
  // output keeps a percent sign in a stream name literal.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// The id must be the one given to interact for the same element, so that the access node and the
// interaction refer to one thing.
void access_button(UiContext& ctx, Id id, const Rect& rect, std::string_view label) {
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(label);
  node.rect = rect;
  node.id = id;
  ctx.add_access_node(std::move(node));
}

// The 28-high button of the bar: hover fill, focus ring, the icon centred (16 from the left before a label).
Response watch_icon_button(UiContext& ctx, const Rect& rect, std::string_view icon, std::string_view tooltip,
                           std::string_view text, float opacity) {
  // The id combines icon and tooltip. Pips share one icon, so it is the tooltip with the stream's
  // name that tells them apart.
  const Id id = Id(icon).with(tooltip);
  const Response r = interact(ctx, id, rect);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The background goes down before the icon and label, which would otherwise be covered by it.
  if (r.hovered || r.has_focus) draw->AddRectFilled(hv(rect.min), hv(rect.max), hud_ink(Color32::rgb(0x1E293B), opacity), 8.0f);
  if (r.has_focus) draw->AddRect(hv(rect.min), hv(rect.max), hud_ink(Color32::rgb(0x60A5FA), opacity), 8.0f, 0, 1.0f);
  const float half = icon == "hide" || icon == "volume" ? 7.5f : 6.0f;
  const Vec2 c = text.empty() ? rect.center() : Vec2{rect.min.x + 16, rect.center().y};
  // The zoom signs are drawn as plain strokes: a horizontal line for both, and a vertical one that
  // turns the minus into a plus.
  if (icon == "zoom-in" || icon == "zoom-out") {
    const ImU32 ink = hud_ink(Color32::rgb(0xCBD5E1), opacity);
    draw->AddLine(ImVec2(c.x - 5, c.y), ImVec2(c.x + 5, c.y), ink, 1.5f);
    if (icon == "zoom-in") draw->AddLine(ImVec2(c.x, c.y - 5), ImVec2(c.x, c.y + 5), ink, 1.5f);
  } else {
    theme::preview_icon(ctx, icon, Rect{{c.x - half, c.y - half}, {c.x + half, c.y + half}});
  }
  if (!text.empty())
    hud_text(ctx, {rect.min.x + 30, rect.center().y - 8}, text, theme::FontFamily::InterSemiBold, 12, kButtonLabel,
             opacity);
  if (r.hovered) hud_tooltip(tooltip);
  // Added whether or not the pointer is over the button. The tooltip serves as the label because
  // many of these buttons show no text.
  access_button(ctx, id, rect, tooltip);
  return r;
}

TextMeasure hud_measure(UiContext& ctx) { return context_text_measure(ctx); }

// The flag matters for muting, where 1 asks to mute and 0 to unmute; the other actions here leave
// it at 0.
void choose_action(ViewerActionSlot& slot, std::uint8_t kind, std::uint64_t stream, std::uint8_t flag = 0) {
  ViewerAction a;
  a.kind = kind;
  a.stream = stream;
  a.flag = flag;
  slot.choose(a);
}

Id telemetry_id(std::uint64_t stream) { return Id("preview-telemetry").with(stream); }

void toggle_telemetry(UiContext& ctx, std::uint64_t stream) {
  // A stream with no stored value counts as closed, so the first toggle opens its window.
  ctx.memory().set(telemetry_id(stream), !quick_telemetry_open(ctx, stream));
}

}  // namespace

bool quick_telemetry_open(UiContext& ctx, std::uint64_t stream) {
  return ctx.memory().get<bool>(telemetry_id(stream)).value_or(false);
}

bool draw_watch_hud(app::App& app, UiContext& ctx, const session::WatchedStream& s, const Rect& view, bool hud_shown,
                    float opacity, ViewerActionSlot& slot) {
  namespace k = app::viewer_kind;
  // Matched by the PopID near the end. An early return added between the two would have to pop as
  // well.
  ImGui::PushID("preview");
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const bool fullscreen = app.fullscreen;
  // 1. The scrim.
  const float mid = view.min.y + view.height() * 0.45f;
  draw->AddRectFilledMultiColor(hv(view.min), ImVec2(view.max.x, mid), hud_ink({0, 0, 0, 153}, opacity),
                                hud_ink({0, 0, 0, 153}, opacity), hud_ink({0, 0, 0, 0}, opacity),
                                hud_ink({0, 0, 0, 0}, opacity));
  draw->AddRectFilledMultiColor(ImVec2(view.min.x, mid), hv(view.max), hud_ink({0, 0, 0, 0}, opacity),
                                hud_ink({0, 0, 0, 0}, opacity), hud_ink({0, 0, 0, 204}, opacity),
                                hud_ink({0, 0, 0, 204}, opacity));
  // 2–4. The title chip, badges and health pill.
  const bool live = std::holds_alternative<session::ViewerState::Playing>(s.state.value);
  const bool controlling = s.control.has_value();
  std::optional<float> video_latency;
  // Worked out in fullscreen alone, since the windowed pill does not show a latency.
  if (fullscreen) video_latency = latency_figures(s, app.clock().now()).video;
  const HealthPill pill = health_pill(s, fullscreen, hud_shown, video_latency);
  const std::string name = filmstrip_tile_name(s);
  const HudTop top = hud_top_layout(hud_measure(ctx), view, name, fullscreen, live, controlling, pill.text);
  bool chrome = false;
  const auto pointer = ctx.pointer_pos();
  // Without a pointer position this is false for every rectangle, so nothing counts as hovered
  // chrome.
  const auto over = [&](const Rect& r) { return pointer && r.contains(*pointer); };
  if (top.chip_shown) {
    draw->AddRectFilled(hv(top.chip.min), hv(top.chip.max), hud_ink({10, 12, 16, 190}, opacity), 10.0f);
    draw->AddRect(hv(top.chip.min), hv(top.chip.max), hud_ink({255, 255, 255, 30}, opacity), 10.0f, 0, 1.0f);
    const Vec2 c = top.avatar.center();
    draw->AddCircleFilled(hv(c), top.avatar.width() / 2, hud_ink(Color32::rgb(0x9333EA), opacity));
    std::string initial;
    if (!name.empty()) {
      // Takes the first whole UTF-8 character by skipping continuation bytes, those of the form
      // 10xxxxxx. "É" is two bytes, so n becomes 2; cutting after one byte would leave invalid
      // text.
      std::size_t n = 1;
      while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) ++n;
      initial = name.substr(0, n);
      // Upper-casing works on single bytes, so longer characters stay as they are. The cast to
      // unsigned char is needed because toupper is undefined for negative values other than EOF.
      if (n == 1) initial[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(initial[0])));
    }
    hud_text(ctx, {c.x - 3.5f, c.y - 6}, initial, theme::FontFamily::InterSemiBold, 10, Color32::rgb(0xFFFFFF), opacity);
    hud_text(ctx, top.title_pos, top.title, theme::FontFamily::InterSemiBold, 12, Color32::rgb(0xFFFFFF), opacity);
    if (top.live) {
      draw->AddRectFilled(hv(top.live->min), hv(top.live->max), hud_ink(Color32::rgb(0xDC2626), opacity), 9.0f);
      draw->AddCircleFilled(ImVec2(top.live->min.x + 10, top.live->center().y), 3, hud_ink(Color32::rgb(0xFFFFFF), opacity));
      hud_text(ctx, {top.live->min.x + 18, top.live->min.y + 3}, texts::kBadgeLive, theme::FontFamily::SidebarInterBold,
               10, Color32::rgb(0xFFFFFF), opacity);
    }
    if (top.controlling) {
      draw->AddRectFilled(hv(top.controlling->min), hv(top.controlling->max), hud_ink(Color32::rgb(0xD97706), opacity),
                          9.0f);
      hud_text(ctx, {top.controlling->min.x + 8, top.controlling->min.y + 3}, texts::kBadgeControlling,
               theme::FontFamily::SidebarInterBold, 10, Color32::rgb(0xFFFFFF), opacity);
    }
    if (fullscreen)
      hud_text(ctx, {top.title_pos.x, top.chip.max.y - 20}, hud_fullscreen_line(s), theme::FontFamily::InterSemiBold,
               10, Color32::rgb(0x94A3B8), opacity);
    chrome = chrome || over(top.chip);
  }
  {
    const Id id = Id("health").with(s.stream);
    const Response r = interact(ctx, id, top.pill);
    draw->AddRectFilled(hv(top.pill.min), hv(top.pill.max), hud_ink({10, 12, 16, 190}, opacity), 8.0f);
    const Vec2 c{top.pill.min.x + 17, top.pill.center().y};
    if (pill.icon) {
      theme::preview_icon(ctx, "signal", Rect{{c.x - 7, c.y - 7}, {c.x + 7, c.y + 7}});
    } else {
      // Three bars 3 wide and 5 apart, with heights 4, 7 and 10 on a shared baseline.
      for (int i = 0; i < 3; ++i) {
        const float x = c.x - 6 + static_cast<float>(i) * 5;
        const float h = 4.0f + static_cast<float>(i) * 3;
        draw->AddRectFilled(ImVec2(x, c.y + 5 - h), ImVec2(x + 3, c.y + 5),
                            hud_ink(pill.bars[static_cast<std::size_t>(i)], opacity), 1.0f);
      }
    }
    hud_text(ctx, {top.pill.min.x + 30, top.pill.center().y - 8}, pill.text, theme::FontFamily::InterSemiBold, 12,
             pill.text_colour, opacity);
    if (r.hovered) {
      ImGui::BeginTooltip();
      // Hovering shows the same metrics that the telemetry window holds, so they can be read
      // without opening it.
      draw_preview_metrics(app, ctx, s);
      ImGui::EndTooltip();
    }
    if (r.clicked) toggle_telemetry(ctx, s.stream);
    access_button(ctx, id, top.pill, texts::kQuickTelemetry);
  }
  // Set in fullscreen only. Leaving uses the same action kind as the expand button.
  if (top.exit) {
    draw->AddRectFilled(hv(top.exit->min), hv(top.exit->max), hud_ink({10, 12, 16, 190}, opacity), 10.0f);
    if (watch_icon_button(ctx, *top.exit, "compress", texts::kExitFullscreenTip, texts::kExitFullscreenLabel, opacity)
            .clicked)
      choose_action(slot, k::Fullscreen, s.stream);
    chrome = chrome || over(*top.exit);
  }
  // 5. The control hint pill of a controlled stream not captured.
  if (s.control) {
    const std::string hint = fmt::format(fmt::runtime(texts::kControlHint), texts::kReleaseHotkey);
    const float tw = hud_measure(ctx)(hint, 11, false);
    // The hint is 24 high and stays clear of the bar. In fullscreen its foot is 83 above the
    // view's bottom and the bar's top 78; windowed, its foot and the top of the action pill meet
    // at 50.
    const float cy = view.max.y - (fullscreen ? 95.0f : 62.0f);
    const Rect p = Rect::from_size({view.center().x - tw / 2 - 10, cy - 12}, {tw + 20, 24});
    draw->AddRectFilled(hv(p.min), hv(p.max), hud_ink({10, 12, 16, 204}, opacity), 8.0f);
    draw->AddRect(hv(p.min), hv(p.max), hud_ink(Color32::rgb(0x30343B), opacity), 8.0f, 0, 1.0f);
    hud_text(ctx, {p.min.x + 10, cy - 7}, hint, theme::FontFamily::InterSemiBold, 11, Color32::rgb(0xFFFFFF), opacity);
  }
  // 6. The control bar.
  std::vector<std::uint64_t> others;
  std::map<std::uint64_t, std::string> other_names;
  // Windowed, both containers stay empty, and no pips are laid out. The current stream is skipped,
  // as a pip switches to another one.
  if (fullscreen)
    for (const auto& w : app.status.watching)
      if (w.stream != s.stream) {
        others.push_back(w.stream);
        other_names[w.stream] = filmstrip_tile_name(w);
      }
  const ControlBarLayout bar = control_bar_layout(view, fullscreen, s.audio_started, others);
  // All backgrounds are painted before the items, which sit on top of them.
  for (const Rect& p : bar.pills) {
    const float radius = fullscreen ? 16.0f : 12.0f;
    draw->AddRectFilled(hv(p.min), hv(p.max), hud_ink(kBarFill, opacity), radius);
    draw->AddRect(hv(p.min), hv(p.max), hud_ink(kBarEdge, opacity), radius, 0, 1.0f);
    chrome = chrome || over(p);
  }
  // Read once before the loop, so a zoom click is stored now but the percentage drawn in this
  // frame is still the old one.
  const WatchViewport vp = stored_viewport(ctx, s.stream);
  const std::string clip_tip = fmt::format(fmt::runtime(texts::kClipTip), app.user_settings.clip_seconds);
  for (const HudItem& item : bar.items) {
    switch (item.kind) {
      case HudButton::Mute: {
        const auto tip = s.muted ? texts::kUnmuteTip : texts::kMuteTip;
        if (watch_icon_button(ctx, item.rect, "volume", tip, {}, opacity).clicked)
          choose_action(slot, k::Mute, s.stream, s.muted ? 0 : 1);
        // A red diagonal over the icon marks the muted state, since the icon name is the same in
        // both states.
        if (s.muted) {
          const Rect in = item.rect.shrink(5);
          draw->AddLine(hv(in.min), hv(in.max), hud_ink(Color32::rgb(0xF87171), opacity), 1.0f);
        }
        break;
      }
      case HudButton::Volume: {
        // The slider works on a copy, so the label follows the drag at once while the stream's own
        // volume is changed through the command. Comparing with the old value avoids sending
        // commands that change nothing.
        float value = s.volume;
        // The slider takes no position argument, so the ImGui cursor is put at its place first.
        ImGui::SetCursorScreenPos(ImVec2(item.rect.min.x, item.rect.center().y - 10));
        if (volume_slider(ctx, Id("volume").with(s.stream), value, item.rect.width(), Color32::rgb(0x334155),
                          Color32::rgb(0x10B981)) &&
            value != s.volume)
          app.send_command(session::command::SetVolume{s.stream, value});
        hud_text(ctx, {item.rect.max.x + 8, item.rect.center().y - 7},
                 fmt::format(fmt::runtime(texts::kVolumePercent), static_cast<double>(value) * 100.0),
                 theme::FontFamily::InterSemiBold, 11, Color32::rgb(0x34D399), opacity);
        break;
      }
      case HudButton::ZoomOut:
      case HudButton::ZoomIn:
      case HudButton::ZoomReset: {
        const bool in = item.kind == HudButton::ZoomIn;
        const bool reset = item.kind == HudButton::ZoomReset;
        const std::string_view icon = reset ? "zoom-reset" : in ? "zoom-in" : "zoom-out";
        const std::string_view tip = reset ? texts::kZoomResetTip : in ? texts::kZoomInTip : texts::kZoomOutTip;
        const Response r = watch_icon_button(ctx, item.rect, icon, tip, {}, opacity);
        if (reset) {
          // A zoom of 1.5 reads as 150%, centred by its measured width.
          const std::string pct = fmt::format("{:.0f}%", static_cast<double>(vp.zoom) * 100.0);
          const float tw = hud_measure(ctx)(pct, 11, false);
          hud_text(ctx, {item.rect.center().x - tw / 2, item.rect.center().y - 7}, pct, theme::FontFamily::InterSemiBold,
                   11, Color32::rgb(0xE2E8F0), opacity);
        }
        if (r.clicked) {
          // The click is turned into the matching key press, so buttons and keyboard follow the
          // same zoom rules. Of the result, just the viewport is used.
          WatchKeyPresses keys;
          keys.zoom_in = in;
          keys.zoom_out = item.kind == HudButton::ZoomOut;
          keys.reset = reset;
          store_viewport(ctx, s.stream,
                         apply_watch_keys(keys, vp, s.stream, false, s.muted, view, s.width, s.height).viewport);
        }
        break;
      }
      case HudButton::Stats:
        // The label is left out when windowed, where the button is 28 wide instead of 110.
        if (watch_icon_button(ctx, item.rect, "stats", texts::kQuickTelemetry, fullscreen ? texts::kStatsLabel : "",
                              opacity)
                .clicked)
          toggle_telemetry(ctx, s.stream);
        break;
      case HudButton::Clip:
        if (watch_icon_button(ctx, item.rect, "clip", clip_tip, fullscreen ? texts::kClipLabel : "", opacity).clicked)
          choose_action(slot, k::SaveClip, s.stream);
        break;
      case HudButton::Expand:
        if (watch_icon_button(ctx, item.rect, "expand", texts::kExpandTip, {}, opacity).clicked)
          choose_action(slot, k::Fullscreen, s.stream);
        break;
      case HudButton::Hide:
        if (watch_icon_button(ctx, item.rect, "hide", texts::kStopWatchingTip, {}, opacity).clicked)
          choose_action(slot, k::StopWatching, s.stream);
        break;
      case HudButton::Close:
        if (watch_icon_button(ctx, item.rect, "close", texts::kStopWatchingTip, {}, opacity).clicked)
          choose_action(slot, k::StopWatching, s.stream);
        break;
      case HudButton::Pip: {
        // The tile's backdrop goes first, so the button's hover fill and focus ring stay visible
        // over it.
        draw->AddRectFilled(hv(item.rect.min), hv(item.rect.max), hud_ink({10, 12, 16, 190}, opacity), 8.0f);
        const std::string label = fmt::format(fmt::runtime(texts::kWatchOther), other_names[item.stream]);
        // Switching streams sets the selection directly and does not go through the action slot.
        // The label doubles as tooltip and visible text.
        if (watch_icon_button(ctx, item.rect, "pip", label, label, opacity).clicked) app.selected_stream = item.stream;
        break;
      }
    }
  }
  ImGui::PopID();
  // 7. The chrome flag for the next frame.
  ctx.memory().set(Id("preview-hud-chrome").with(s.stream), chrome);
  return chrome;
}

void draw_quick_telemetry(app::App& app, UiContext& ctx, const session::WatchedStream& s, const Rect& view) {
  // Only class 4 changes the frame; every other class, including the unmeasured 0, gets the
  // neutral colours.
  const bool critical = stream_quality(s) == 4;
  const Color32 fill = critical ? Color32::rgb(0x1C1113) : Color32::rgb(0x121620);
  const Color32 border = critical ? Color32::rgb(0x7F1D1D) : Color32::rgb(0x334155);
  const float w = kPreviewMetricsWidth + 24;
  // The right edge lines up with the top line's margin. The window starts 14 below the windowed
  // pill, and in fullscreen 8 below the title chip, which ends at 82.
  const Vec2 at{view.max.x - (app.fullscreen ? 24.0f : 12.0f) - w, view.min.y + (app.fullscreen ? 90.0f : 56.0f)};
  // The frame goes under the content, so it takes the content's height of the last frame.
  const Id height_id = Id("preview-telemetry-height").with(s.stream);
  // The first frame has no stored height and uses 260; later frames use the measured one, so a
  // change in content shows in the frame one frame late.
  const float h = ctx.memory().get<float>(height_id).value_or(260.0f);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(hv(at), ImVec2(at.x + w, at.y + h), fill.packed(), 12.0f);
  draw->AddRect(hv(at), ImVec2(at.x + w, at.y + h), border.packed(), 12.0f, 0, 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 12, at.y + 12));
  // The group makes everything drawn inside count as one item, so the rectangle read after
  // EndGroup covers the whole content.
  ImGui::BeginGroup();
  draw_preview_metrics(app, ctx, s);
  ImGui::EndGroup();
  // Adds the bottom padding to match the 12 at the top: content 200 high, starting 12 down, stores
  // 224. Storing it per stream keeps windows of different streams from sharing a height.
  ctx.memory().set(height_id, ImGui::GetItemRectMax().y + 12 - at.y);
}

}  // namespace tavimo::ui::room
