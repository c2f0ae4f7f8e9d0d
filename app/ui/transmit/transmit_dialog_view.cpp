/*
 * Draws the transmit dialog in immediate mode and turns each click or choice into an edit of one
 * working copy. The last show_transmit_dialog overload owns nothing between frames: it takes the
 * copy out of the App, lets the page, row and section helpers change it by reference, then stores
 * it again or closes the dialog. Commands go out from a few places only: stop from the body, apply
 * or start from the footer. Whether a transmission is live is settled once per frame and decides
 * which rows are locked. Header states and the first-frame mark live in the UI memory, since ImGui
 * code here keeps no objects of its own.
 */
#include <imgui.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <string>

#include "app/capture/capture_target.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/transmit_widgets.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/modal_layer.hpp"
#include "app/ui/room_view.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/advanced_options.hpp"
#include "app/ui/transmit/camera_overlay.hpp"
#include "app/ui/transmit/capture_sources.hpp"
#include "app/ui/transmit/picture_rows.hpp"
#include "app/ui/transmit/texts.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"
#include "app/ui/transmit/whip_panel.hpp"

namespace tavimo::ui::transmit {
namespace {

constexpr std::uint32_t kDialogCaption = 0xC2C6D6;
// Compared with source_kind, which is matched against the variant index of a capture target, so it
// has to stay equal to the position of CameraTarget in that variant.
constexpr std::uint8_t kDialogCameraKind = 2;
constexpr int kDialogEscapeKey = 256;  // the window framework's Escape

Color32 dialog_color(UiContext& ctx, std::uint32_t code) { return theme::palette_color_for(ctx, code); }

// Two crossing strokes, inset by 30% of the width on each side: in a square 20 wide they run from
// 6 to 14.
void draw_close_icon(const Rect& sq, Color32 c) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float in = sq.width() * 0.3f;
  list->AddLine({sq.min.x + in, sq.min.y + in}, {sq.max.x - in, sq.max.y - in}, c.packed(), 2);
  list->AddLine({sq.max.x - in, sq.min.y + in}, {sq.min.x + in, sq.max.y - in}, c.packed(), 2);
}

// A triangle pointing right: in a square 20 wide the inset is 5, so the corners are (5, 5), (15,
// 10) and (5, 15).
void draw_start_icon(const Rect& sq, Color32 c) {
  const float in = sq.width() * 0.25f;
  ImGui::GetWindowDrawList()->AddTriangleFilled({sq.min.x + in, sq.min.y + in}, {sq.max.x - in, (sq.min.y + sq.max.y) / 2},
                                                {sq.min.x + in, sq.max.y - in}, c.packed());
}

// The bottom inset is half as large again as the others, which gives a wide frame: a square 20
// wide holds a rectangle from 4 to 16 across and from 4 to 14 down.
void draw_source_icon(const Rect& sq, Color32 c) {
  const float in = sq.width() * 0.2f;
  ImGui::GetWindowDrawList()->AddRect({sq.min.x + in, sq.min.y + in}, {sq.max.x - in, sq.max.y - in * 1.5f}, c.packed(), 2,
                                      0, 2);
}

// A selectable entry whose text is drawn as it is (window titles come from other programs: a "##" in one
// must not cut it short).
bool plain_selectable(const std::string& text, bool selected) {
  // The Id text is the same for each entry, so a caller has to push its own Id around the call, as
  // the combos here do with the list index. Without that, entries of one list would clash.
  const bool picked = ImGui::Selectable("##entry", selected, 0, {0, ImGui::GetTextLineHeight()});
  const ImVec2 at = ImGui::GetItemRectMin();
  // Drawn over the selectable after it, at its top left corner. The explicit end pointer draws the
  // whole string, and the draw list does not look for "##" as a widget label would.
  ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
  return picked;
}

// Three equal columns for the source kinds. A press, even on the kind already chosen, drops the
// target and takes the first listed one of that kind; with none listed the target stays empty.
void source_kind_buttons(UiContext& ctx, app::App& app, app::TransmitDialog& d) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Two gaps lie between three columns: 400 available with a spacing of 8 gives (400 - 16) / 3 =
  // 128 each. The floor of 1 keeps the child size positive, since ImGui reads zero or a negative
  // size as "fill the rest".
  const float column = std::max((ImGui::GetContentRegionAvail().x - 2 * spacing) / 3, 1.0f);
  for (std::uint8_t kind = 0; kind < 3; ++kind) {
    if (kind) ImGui::SameLine();
    ImGui::BeginGroup();
    // The three children share the name "kind", so the pushed number is what keeps their Ids
    // apart.
    ImGui::PushID(kind);
    ImGui::PushItemWidth(column);
    ImGui::BeginChild("kind", {column, 34}, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    bool pressed = theme::source_kind_button(ctx, d.source_kind == kind, texts::kSourceKinds[kind], texts::kSourceKindIcons[kind]);
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::PopID();
    ImGui::EndGroup();
    if (pressed) {
      d.source_kind = kind;
      d.target.reset();
      for (const auto& t : app.capture_targets)
        if (t.index() == kind) {
          d.target = t;
          break;
        }
    }
  }
}

// The target combo with the refresh button beside it. The text is settled before the list is
// drawn, so a target picked in this frame shows in the closed field from the next one.
void source_row(UiContext& ctx, app::App& app, app::TransmitDialog& d) {
  std::string text = d.target ? capture::capture_target_label(*d.target)
                     : (d.source_kind == kDialogCameraKind && app.camera_scan) ? std::string(texts::kSourceSearchingCameras)
                                                                              : std::string(texts::kSourcePick);
  // Leaves 94 at the right for the spacing and the refresh button, but never makes the combo
  // narrower than 40.
  const float width = std::max(ImGui::GetContentRegionAvail().x - 94, 40.0f);
  ImGui::SetNextItemWidth(width);
  // Labels come from other programs (window titles): drawn as text, never as a format or an Id.
  const ImVec2 combo_at = ImGui::GetCursorScreenPos();
  // The list and the position are taken before BeginCombo: once the popup is open the current
  // window is the popup, and the text would land there instead of in the field.
  ImDrawList* combo_list = ImGui::GetWindowDrawList();
  const bool combo_open = ImGui::BeginCombo("##capture-source", "");
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  // The right end stops one frame height short, so a long title does not run under the arrow
  // button.
  combo_list->PushClipRect(combo_at, {combo_at.x + std::max(width - ImGui::GetFrameHeight(), 0.0f), combo_at.y + ImGui::GetFrameHeight()}, true);
  combo_list->AddText({combo_at.x + pad.x, combo_at.y + pad.y}, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                      text.data() + text.size());
  combo_list->PopClipRect();
  if (combo_open) {
    for (std::size_t i = 0; i < app.capture_targets.size(); ++i) {
      const auto& t = app.capture_targets[i];
      // The list holds the targets of all kinds together. The Id pushed below is the place in that
      // whole list, so it stays unique among the entries that pass this filter.
      if (t.index() != d.source_kind) continue;
      ImGui::PushID(static_cast<int>(i));
      std::string label = capture::capture_target_label(t);
      if (plain_selectable(label, d.target == t)) d.target = t;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  {
    AccessNode node;
    node.role = AccessRole::ComboBox;
    node.label = text;
    node.rect = ui::last_item_rect();
    // The field's own ImGui label is empty of readable text, so this node carries the drawn text
    // for accessibility.
    ctx.add_access_node(std::move(node));
  }
  if (ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
  }
  ImGui::SameLine();
  if (button(ctx, texts::kSourceRefresh).clicked) app.panels().refresh_capture_sources(app);
}

// The format combo and the 16:9 preview of the chosen camera. The pointer refers into the working
// copy, so a picked mode changes the target itself; without a camera target nothing is drawn.
void camera_source_options(UiContext& ctx, app::App& app, const session::SessionStatus& status, app::TransmitDialog& d) {
  auto* cam = d.target ? std::get_if<session::CameraTarget>(&*d.target) : nullptr;
  if (!cam) return;
  ImGui::Dummy({0, 4});
  theme::styled_label(ctx, texts::kSourceFormat, 12, kDialogCaption, false, false);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-1);
  std::string current = capture::camera_mode_text(cam->device.mode);
  if (ImGui::BeginCombo("##camera-mode", current.c_str())) {
    for (std::size_t i = 0; i < cam->device.modes.size(); ++i) {
      const auto mode = cam->device.modes[i];
      ImGui::PushID(static_cast<int>(i));
      if (plain_selectable(capture::camera_mode_text(mode), mode == cam->device.mode)) cam->device.mode = mode;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy({0, 4});
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The black box has the height w * 9 / 16, for example 320 by 180, and is drawn first so that
  // either the picture or the error text lies on it. The Dummy at the end then reserves the same
  // space in the layout.
  ImGui::GetWindowDrawList()->AddRectFilled(at, {at.x + w, at.y + w * 9 / 16}, Color32::rgb(0x000000).packed(), 8);
  // A preview that failed shows its error, starting at half the height of the box, instead of
  // asking for a picture.
  if (app.failed_camera_preview) {
    theme::place_text(ctx, at.x + 12, at.y + w * 9 / 32, app.failed_camera_preview->error, 12, kDialogCaption, false,
                      false);
  } else {
    app::camera_preview(app, ctx, status, ui::Rect{{at.x, at.y}, {at.x + w, at.y + w * 9 / 16}}, cam->device.path,
                        cam->device.mode);
  }
  ImGui::Dummy({w, w * 9 / 16});
}

void audio_row(UiContext& ctx, app::App& app, const session::SessionStatus& status, bool live, app::TransmitDialog& d) {
  bool enabled = true;
  std::string_view hint;
  // A transmission that started without audio cannot gain it from here: the choice is forced off
  // in the working copy and the switch locked. This test comes first, so it wins even when audio
  // capture is available.
  if (live && !status.audio_requested) {
    d.preset.audio = false;
    hint = texts::kSourceAudioStartedWithout;
    enabled = false;
  } else if (app.audio_capture_available) {
    hint = d.source_kind == 0 ? texts::kSourceAudioMonitor : texts::kSourceAudioWindow;
  } else {
    // Here only the switch is locked; the stored choice keeps its value, unlike in the live case
    // above.
    hint = texts::kSourceAudioUnavailable;
    enabled = false;
  }
  theme::styled_label(ctx, texts::kSourceAudio, 14, 0xDFE2ED, false, true);
  ImGui::SameLine(std::max(ImGui::GetContentRegionAvail().x - 40, 0.0f));
  ImGui::PushID("source-audio");
  ImGui::BeginDisabled(!enabled);
  // The switch works on a copy, and the choice is written back only for a change made while
  // enabled.
  bool value = d.preset.audio;
  if (theme::toggle_switch(ctx, value).changed && enabled) d.preset.audio = value;
  ImGui::EndDisabled();
  ImGui::PopID();
  theme::styled_label(ctx, hint, 12, kDialogCaption, false, false);
}

// A hover text, with its access node.
void dialog_show_hint(UiContext& ctx, std::string_view hint) {
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(360);
  ImGui::TextUnformatted(hint.data(), hint.data() + hint.size());
  ImGui::PopTextWrapPos();
  // Read before EndTooltip, while the tooltip is still the current window; afterwards these calls
  // would give the window below it.
  const ImVec2 a = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  ImGui::EndTooltip();
  AccessNode node;
  node.role = AccessRole::Tooltip;
  node.label = std::string(hint);
  node.rect = Rect::from_size({a.x, a.y}, {size.x, size.y});
  ctx.add_access_node(std::move(node));
}

// The hint of the last ImGui item, also while it is disabled.
void hover_hint(UiContext& ctx, std::string_view hint) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) dialog_show_hint(ctx, hint);
}

// The hint of a styled label (which is no ImGui item: the last item would be the one before it).
void dialog_label_hint(UiContext& ctx, const Response& label, std::string_view hint) {
  if (label.hovered) dialog_show_hint(ctx, hint);
}

// A labelled row: the label on the left (its hover text the hint), the control at the right end.
void setting_row(UiContext& ctx, std::string_view label_text, std::string_view hint, float control_width,
                 const std::function<void()>& control) {
  // Width and top are taken before the label moves the cursor. With 400 available and a control
  // 154 wide, the control starts 246 to the right on the label's own line; a control wider than
  // the row starts at the left edge.
  const float avail = ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  dialog_label_hint(ctx, theme::styled_label(ctx, label_text, 13, 0xDFE2ED, false, false), hint);
  ImGui::SetCursorPos({ImGui::GetCursorPosX() + std::max(avail - control_width, 0.0f), top});
  control();
  // Each row takes at least 30 in height, and more when the control itself ends lower.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + 30));
}

// Resolution, frame rate and codec. A camera skips the first two, as its size and rate come with
// the format chosen in camera_source_options. The codec is locked while live and when there are no
// encoders.
void picture_rows(UiContext& ctx, app::App& app, bool live, app::TransmitDialog& d) {
  const float combo_w = std::min(ImGui::GetContentRegionAvail().x, 154.0f);
  if (d.source_kind != kDialogCameraKind) {
    setting_row(ctx, texts::kResolutionLabel, texts::kResolutionHint, combo_w, [&] {
      ImGui::SetNextItemWidth(combo_w);
      if (ImGui::BeginCombo("##transmit-resolution", resolution_text(d.preset.height).c_str())) {
        for (const auto& o : resolution_options())
          if (ImGui::Selectable(std::string(o.text).c_str(), d.preset.height == o.height)) d.preset.height = o.height;
        ImGui::EndCombo();
      }
    });
    static const RefreshLookup lookup = [](const session::CaptureTarget& t) { return capture::monitor_refresh_hz(t); };
    const auto options = frame_rate_options(d.preset.mode, app.user_settings.experimental_120fps, cached_refresh_hz(d, lookup));
    const bool buttons = frame_rate_buttons(options, d.preset.fps);
    // The control width must be known before the row is laid out: 3 * 44 + 16 = 148 for the
    // buttons, otherwise the width of the combo. The same flag then picks what the lambda draws.
    setting_row(ctx, texts::kFrameRateLabel, texts::kFrameRateHint, buttons ? 3 * 44.0f + 16 : combo_w, [&] {
      if (buttons) {
        for (std::size_t i = 0; i < options.size(); ++i) {
          if (i) ImGui::SameLine();
          const std::string n = std::to_string(options[i].fps);
          if (ImGui::Selectable(n.c_str(), d.preset.fps == options[i].fps, 0, {36, 0})) d.preset.fps = options[i].fps;
          hover_hint(ctx, options[i].text);
        }
        // Leaves only the lambda; setting_row still finishes the row's height.
        return;
      }
      ImGui::SetNextItemWidth(combo_w);
      if (ImGui::BeginCombo("##transmit-fps", fmt::format("{} FPS", d.preset.fps).c_str())) {
        for (const auto& o : options)
          if (ImGui::Selectable(fmt::format("{} · {}", o.fps, o.text).c_str(), d.preset.fps == o.fps)) d.preset.fps = o.fps;
        ImGui::EndCombo();
      }
    });
  }
  const std::string hint = codec_hint(d.preset.codec, d.preset.color, app.encoders);
  setting_row(ctx, texts::kCodecLabel, hint, combo_w, [&] {
    ImGui::SetNextItemWidth(combo_w);
    ImGui::BeginDisabled(live || app.encoders.empty());
    if (ImGui::BeginCombo("##transmit-codec", std::string(capture::codec_name(d.preset.codec)).c_str())) {
      for (std::size_t i = 0; i < app.encoders.size(); ++i) {
        const auto& e = app.encoders[i];
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(std::string(capture::codec_name(e.codec)).c_str(), e.codec == d.preset.codec))
          d.preset.codec = e.codec;
        hover_hint(ctx, codec_hover_text(e, app.p010_encoders));
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    hover_hint(ctx, hint);
  });
}

// A setting row with a switch, 40 wide. The caller's value changes only when the switch is
// enabled, and the hint shows on the switch as well as on the label, also while disabled.
void toggle_row(UiContext& ctx, std::string_view label_text, std::string_view hint, bool& value, bool enabled) {
  setting_row(ctx, label_text, hint, 40, [&] {
    ImGui::PushID(label_text.data(), label_text.data() + label_text.size());  // the switches share one Id otherwise
    ImGui::BeginDisabled(!enabled);
    bool v = value;
    if (theme::toggle_switch(ctx, v).changed && enabled) value = v;
    ImGui::EndDisabled();
    ImGui::PopID();
    hover_hint(ctx, hint);
  });
}

// A collapsing header whose open state is kept in the UI memory under `salt`, with its access node.
bool dialog_remembered_header(UiContext& ctx, const std::string& title, std::string_view salt) {
  const Id key(salt);
  const bool was_open = ctx.memory().get<bool>(key).value_or(false);
  // Memory decides the state on each frame, and a click in this frame still toggles it inside
  // CollapsingHeader, whose result is then stored.
  ImGui::SetNextItemOpen(was_open, ImGuiCond_Always);
  // With "###" ImGui builds the Id from the salt alone, so a title that changes with the settings,
  // as the advanced one does, keeps the same header.
  const bool open = ImGui::CollapsingHeader((title + "###" + std::string(salt)).c_str());
  if (open != was_open) ctx.memory().set(key, open);
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = title;
  node.selected = open;
  node.rect = ui::last_item_rect();
  node.id = key;
  ctx.add_access_node(std::move(node));
  return open;
}

// Bitrate, colour, layers, and for screen sources the cursor and remote control. Nothing below the
// header runs while it is closed, so a rule that must hold on each frame belongs in source_page
// instead.
void advanced_section(UiContext& ctx, app::App& app, bool live, app::TransmitDialog& d) {
  if (!dialog_remembered_header(ctx, advanced_header(d.preset), "transmit-advanced")) return;
  const float field_w = std::min(ImGui::GetContentRegionAvail().x, 154.0f);
  setting_row(ctx, texts::kBitrateLabel, texts::kBitrateHint, field_w, [&] {
    float m = bitrate_mbps(d.preset.kbps);
    ImGui::SetNextItemWidth(field_w);
    // The preset is written only when the field changes, so merely showing kbps as Mb/s never
    // rounds the stored value. AlwaysClamp keeps typed numbers within 1 to 100 as well as dragged
    // ones.
    if (ImGui::DragFloat("##transmit-bitrate", &m, 1.0f, 1.0f, 100.0f, "%.1f Mb/s", ImGuiSliderFlags_AlwaysClamp))
      d.preset.kbps = bitrate_field_kbps(m);
  });
  {
    static const MonitorLookup monitors = [](std::int32_t x, std::int32_t y) { return capture::find_monitor(x, y); };
    const std::string note = hdr_source_note(d, monitors);
    const std::string hint = note + "\n" + std::string(texts::kColorHintTail);
    const bool hdr = d.preset.color == settings::ColorPolicy::PreserveHdr;
    setting_row(ctx, texts::kColorLabel, hint, field_w, [&] {
      ImGui::SetNextItemWidth(field_w);
      // Two locks are nested: this one closes the whole combo while live, and the inner one blocks
      // only the HDR entry when the codec and encoders cannot carry it.
      ImGui::BeginDisabled(live);
      if (ImGui::BeginCombo("##transmit-color", std::string(hdr ? texts::kColorHdr : texts::kColorSdr).c_str())) {
        if (ImGui::Selectable(std::string(texts::kColorSdr).c_str(), !hdr)) d.preset.color = settings::ColorPolicy::Sdr;
        ImGui::BeginDisabled(!hdr_allowed(d.preset.codec, app.encoders, app.p010_encoders));
        if (ImGui::Selectable(std::string(texts::kColorHdr).c_str(), hdr)) d.preset.color = settings::ColorPolicy::PreserveHdr;
        ImGui::EndDisabled();
        hover_hint(ctx, texts::kColorHdrHint);
        ImGui::EndCombo();
      }
      ImGui::EndDisabled();
      hover_hint(ctx, hint);
    });
    if (hdr) theme::styled_label(ctx, note, 11, 0x8C909F, false, false);
  }
  {
    static const LadderWindowSize sizes = [](std::uint32_t id) { return capture::window_size(id); };
    // While live the switch is locked, so its hint gives the reason instead of the quality layers.
    const std::string hint = live ? std::string(texts::kFixedWhileLive) : quality_ladder_text(d.preset, d.target, app.encoders, sizes);
    toggle_row(ctx, texts::kLayersLabel, hint, d.preset.layers, !live);
  }
  if (d.source_kind != kDialogCameraKind) {
    toggle_row(ctx, texts::kShowCursorLabel, texts::kShowCursorHint, d.show_cursor, true);
    // The mode is shown as a yes or no. The helper below runs on each frame this section is open,
    // also without a change, and then gets the value the mode already had.
    bool remote = d.preset.mode == settings::TransmitMode::RemoteControl;
    toggle_row(ctx, texts::kRemoteControlLabel, texts::kRemoteControlHint, remote, !live);
    set_remote_control(d.preset, remote, app.encoders);
  }
  if (auto line = encoder_line(d.preset.codec, app.encoders, app.p010_encoders)) {
    dialog_label_hint(ctx, theme::styled_label(ctx, line->text, 11, 0x8C909F, false, false), line->factory);
  }
}

// The order matters: the kind buttons and the source row can change the kind and target, and the
// rows after them read the new values in the same frame.
void source_page(UiContext& ctx, app::App& app, const session::SessionStatus& status, bool live, app::TransmitDialog& d) {
  source_kind_buttons(ctx, app, d);
  source_row(ctx, app, d);
  if (!d.target) theme::styled_label(ctx, texts::kSourceNone, 12, kDialogCaption, false, false);
  if (d.source_kind == kDialogCameraKind) camera_source_options(ctx, app, status, d);
  ImGui::Dummy({0, 6});
  picture_rows(ctx, app, live, d);
  if (app.encoders.empty()) theme::styled_label(ctx, texts::kSourceNoEncoder, 12, 0xFFB3AD, false, false);
  if (d.source_kind == kDialogCameraKind) {
    theme::styled_label(ctx, texts::kSourceCameraVideoOnly, 12, kDialogCaption, false, false);
  } else {
    // Audio and the camera overlay are offered only when the source itself is not a camera.
    audio_row(ctx, app, status, live, d);
    draw_camera_overlay_options(app, ctx, d.camera_overlay, d.source_kind);
  }
  ImGui::Dummy({0, 4});
  // Comes before the HDR check below, so a codec or colour picked in this frame is already covered
  // by it. A live change leaves the colour alone.
  advanced_section(ctx, app, live, d);
  // An HDR choice survives a codec change only while the new codec can carry it.
  if (!live && !hdr_allowed(d.preset.codec, app.encoders, app.p010_encoders)) d.preset.color = settings::ColorPolicy::Sdr;
}

// The scrolling part of the dialog: the source page, the OBS section where WHIP is available, the
// stop button while live, and the notes on a change. `open` is only ever cleared here, never set.
void body_contents(UiContext& ctx, app::App& app, const session::SessionStatus& status, bool live, app::TransmitDialog& d,
                   bool& open, ObsMachine& obs) {
  source_page(ctx, app, status, live, d);
  if (status.whip_available) {
    ImGui::Dummy({0, 4});
    if (dialog_remembered_header(ctx, std::string(texts::kTransmitObsSection), "transmit-obs"))
      app::obs_whip_panel_frame(ctx, [&] { draw_obs_whip_panel(ctx, status, app, d, obs); });
  }
  if (live) {
    ImGui::Dummy({0, 4});
    if (button(ctx, texts::kTransmitStop).clicked) {
      app.send_command(session::command::StopTransmission{});
      open = false;
    }
  }
  const LiveChangeNotes notes = live_change_notes(status);
  if (notes.applying) label(ctx, texts::kTransmitApplying);
  if (notes.failure) label(ctx, *notes.failure, Color32::rgb(0xFF8080));
}

}  // namespace

void show_transmit_dialog(app::App& app, UiContext& ctx, const session::SessionStatus& status,
                          const CameraPreviewStarter& start, ObsMachine& obs) {
  // The working copy is moved out for the frame, and the App's own record is left in a moved-from
  // state until the end. Drawing code must therefore use `d` and not app.transmit_dialog.
  app::TransmitDialog d = app.transmit_dialog ? std::move(*app.transmit_dialog) : make_transmit_dialog(app, status);
  const bool live = transmit_dialog_live(status);
  // Runs before any row is drawn, so it follows the camera as it stood at the end of the last
  // frame; a camera picked in this frame gets its preview in the next.
  keep_camera_preview(app, preview_camera(app, status, d, live), start);

  const Rect screen = ctx.screen_rect();
  const DialogSize size = transmit_dialog_size(screen.width(), screen.height());
  const Id open_key("transmit-open");
  // True on the first frame after each opening, since the mark is cleared again when the dialog
  // closes.
  const bool first_frame = !ctx.memory().get<bool>(open_key).value_or(false);
  const bool dark = ctx.theme() == Theme::Dark;
  const theme::Palette& palette = theme::Palette::for_theme(ctx.theme());
  bool open = true;
  bool start_pressed = false;

  {
    // Opened before the dialog's own panel on the same layer. A click on it only clears `open`;
    // the frame is still drawn to its end and the closing happens there.
    PanelScope scrim(ctx, "transmit-scrim", screen, Frame::filled(palette.black.with_alpha(150)), Layer::Foreground);
    if (interact(ctx, Id("transmit-scrim"), screen).clicked) open = false;
  }
  if (ctx.key_pressed(kDialogEscapeKey)) open = false;

  const Rect rect = anchored_rect(screen, Anchor::Center, {0, 0}, {size.width, size.height});
  Frame frame = Frame::filled(dark ? Color32::rgb(0x191B1F) : Color32::rgb(0xFFFFFF), 16, 16);
  {
    PanelScope window(ctx, "transmit", rect, frame, Layer::Foreground);
    // No vertical spacing between items: the gaps in the body come from the Dummy calls and the
    // row heights.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 0});
    const float m = transmit_dialog_margin(size.width);
    const std::string_view title = live ? texts::kTransmitLiveTitle : texts::kTransmitTitle;
    AccessNode node;
    node.role = AccessRole::Window;
    node.label = std::string(title);
    node.rect = rect;
    node.id = Id("transmit");
    ctx.add_access_node(std::move(node));

    // Header band, 64 high.
    ImGui::SetCursorScreenPos({rect.max.x - m - 32, rect.min.y + 16});
    Response close = icon_button(ctx, "transmit-close", {32, 32}, dialog_color(ctx, 0x262A32), dialog_color(ctx, 0xDFE2ED), "",
                                 texts::kTransmitClose, true, draw_close_icon);
    // The offset -1 means the item just submitted, the close button, so the keyboard starts inside
    // the dialog. Another item placed between the two would take the focus instead.
    if (first_frame) ImGui::SetKeyboardFocusHere(-1);
    if (close.clicked) open = false;
    theme::place_text(ctx, rect.min.x + m, rect.min.y + 24, title, 18, 0xDFE2ED, false, true);
    theme::place_text(ctx, rect.min.x + m, rect.min.y + 46, texts::kTransmitSubtitle, 12, 0x8C909F, false, false);

    // Body between the header and the footer.
    const float body_top = rect.min.y + 64 + 8;
    // Header 64, gap 8, gap 12 and footer 64 take 148: a dialog 720 high leaves 572 for the body,
    // and the lowest height of 180 leaves exactly the floor of 32.
    const float body_height = std::max(rect.height() - 64 - 8 - 12 - 64, 32.0f);
    ImGui::SetCursorScreenPos({rect.min.x + m, body_top});
    {
      ChildScope body(ctx, Id("transmit-body"), {std::max(rect.width() - 2 * m, 1.0f), body_height}, true);
      ImGui::PushItemWidth(std::max(rect.width() - 2 * m - 12, 0.0f));
      body_contents(ctx, app, status, live, d, open, obs);
      ImGui::PopItemWidth();
    }

    // Footer band, 64 high.
    const Rect band{{rect.min.x, rect.max.y - 64}, rect.max};
    // The band reaches the window's edges, past its inner margin.
    ImGui::PushClipRect({rect.min.x, rect.min.y}, {rect.max.x, rect.max.y}, false);
    ImGui::GetWindowDrawList()->AddRectFilled({band.min.x, band.min.y}, {band.max.x, band.max.y},
                                              (dark ? Color32::rgb(0x22252A) : Color32::rgb(0xF9FAFB)).packed(), 16,
                                              ImDrawFlags_RoundCornersBottom);
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos({band.min.x + m, band.min.y + 12});
    if (icon_button(ctx, "transmit-cancel", {94, 40}, dialog_color(ctx, 0x1C2027), dialog_color(ctx, 0xDFE2ED),
                    texts::kCancel, texts::kTransmitCancelHint)
            .clicked)
      open = false;
    // Narrow dialogs get a smaller button so that both fit: at 320 wide, two margins of 16, the 94
    // of cancel and 180 make 306.
    const float primary_w = size.width < 420 ? 180.0f : 208.0f;
    ImGui::SetCursorScreenPos({band.max.x - m - primary_w, band.min.y + 12});
    const Color32 primary = dialog_color(ctx, 0x4D8EFF), ink = Color32::rgb(0xFFFFFF);
    // Apply acts at once and leaves the dialog open. Start is only noted, and carried out after
    // the panel has ended.
    if (live) {
      if (icon_button(ctx, "transmit-primary", {primary_w, 40}, primary, ink, texts::kTransmitApply, texts::kTransmitApply,
                      apply_enabled(status, d), draw_source_icon)
              .clicked)
        apply_live_change(app, d);
    } else if (icon_button(ctx, "transmit-primary", {primary_w, 40}, primary, ink, texts::kTransmitStart,
                           texts::kTransmitStart, start_enabled(app, status, d), draw_start_icon)
                   .clicked) {
      start_pressed = true;
    }
    ImGui::PopStyleVar();
  }

  // Must come before the closing below, which drops the working copy and the preview.
  if (start_pressed) {
    start_from_dialog(app, d);
    open = false;
  }
  if (open) {
    app.transmit_dialog_open = true;
    app.transmit_dialog = std::move(d);
  } else {
    // The flag makes closing a live dialog cancel its prepared change; it is false after a start,
    // which the footer offers only when not live.
    close_transmit_dialog(app, live && !start_pressed);
  }
  ctx.memory().set(open_key, open);
  // Hands the focus back: the Id of the control that opened the dialog, if one was stored, is left
  // in memory as the one to focus again.
  if (!open)
    if (auto opener = ctx.memory().get<Id>(Id("transmit-opener"))) ctx.memory().set(Id("transmit-restore-focus"), *opener);
}

void show_transmit_dialog(app::App& app, UiContext& ctx, const session::SessionStatus& status,
                          const CameraPreviewStarter& start) {
  show_transmit_dialog(app, ctx, status, start, system_obs_machine());
}

// The starter is built once, on the first call, and reused on later frames.
void show_transmit_dialog(app::App& app, UiContext& ctx, const session::SessionStatus& status) {
  static const CameraPreviewStarter system = system_camera_preview();
  show_transmit_dialog(app, ctx, status, system);
}

}  // namespace tavimo::ui::transmit
