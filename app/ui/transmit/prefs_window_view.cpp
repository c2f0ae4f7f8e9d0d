/*
 * Draws the preferences window with Dear ImGui: a header, the search field with the section
 * entries, a scrolling list of cards and a footer. draw_preferences builds the list model once for
 * the navigation and again after it, so a click or a typed letter shows in the list in the same
 * frame. prefs_list_body lays out the rows and passes each item's id to draw_pref_item, which
 * picks the control; most controls edit app.user_settings in place. Sizes measured in one frame
 * are kept in ctx.memory() and used to place things in the next. Hand-painted widgets also add
 * their own AccessNode.
 */
#include <imgui.h>

#include <fmt/format.h>

#include <cfloat>
#include <system_error>

#include "app/clip_dir.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/service_switches.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/app.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "app/ui/transmit/driver_rows.hpp"
#include "app/ui/transmit/hotkey_control.hpp"
#include "app/ui/transmit/pref_controls.hpp"
#include "app/ui/transmit/prefs_window.hpp"
#include "app/ui/transmit/texts.hpp"
#include "app/ui/transmit/update_row.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "platform/folders.hpp"

namespace tavimo::ui::transmit {
namespace {

// The key for both reading and storing the idle minutes, so the two stay on the same value.
constexpr std::string_view kPrefsIdleMemory = "prefs-control-idle-minutes";

template <class E, std::size_t N>
void prefs_choices(UiContext& ctx, E& value, const std::array<std::pair<E, std::string_view>, N>& options) {
  // SameLine comes before each chip except the first; before the first it would pull the row up
  // beside whatever was drawn earlier.
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) ImGui::SameLine();
    theme::choice_row(ctx, value, options[i].first, options[i].second);
  }
}

std::uint32_t prefs_idle_minutes(UiContext& ctx) {
  // Read as the same 64-bit type that prefs_idle_combo stores, then narrowed; with nothing stored
  // yet, the default applies.
  const auto stored = ctx.memory().get<std::uint64_t>(Id(kPrefsIdleMemory));
  return stored ? static_cast<std::uint32_t>(*stored) : kDefaultIdleMinutes;
}

// Declared ahead because prefs_idle_combo uses both before their bodies. As with
// ImGui::BeginCombo, EndCombo belongs only after a true result.
bool prefs_begin_combo(UiContext& ctx, const char* id, std::string_view name, const std::string& shown, float width);
bool prefs_combo_option(UiContext& ctx, std::string_view text, bool selected, int index);

void prefs_idle_combo(app::App& app, UiContext& ctx) {
  const std::uint32_t m = prefs_idle_minutes(ctx);
  const std::string shown = idle_minutes_label(m);
  if (prefs_begin_combo(ctx, "##prefs-control-idle", "prefs-control-idle", shown, 120)) {
    for (std::size_t i = 0; i < kIdleMinuteChoices.size(); ++i) {
      const std::uint32_t choice = kIdleMinuteChoices[i];
      if (prefs_combo_option(ctx, idle_minutes_label(choice), idle_choice_selected(choice, m), static_cast<int>(i))) {
        // Without a command from idle_minutes_change nothing is stored or sent, so the remembered
        // minutes and the command change together.
        if (auto command = idle_minutes_change(m, choice)) {
          ctx.memory().set_persisted(Id(kPrefsIdleMemory), std::uint64_t{choice});
          app.send_command(*command);
        }
      }
    }
    ImGui::EndCombo();
  }
}

// A single-line field on `text` of any length; true when this frame edited it.
bool prefs_text_field(UiContext& ctx, const char* id, std::string& text, std::string_view hint, float width,
                      bool on_card = true) {
  ImGui::SetNextItemWidth(width);
  // ImGui needs a null-terminated hint, which a string_view does not promise, hence the copy.
  const std::string hint_text(hint);
  // On a card the field takes the deep fill, to stand out from the card.
  const Color32 fill = theme::Palette::for_theme(ctx.theme()).bg_deep;
  // Push and pop depend on the same flag; a push left without its pop would colour the widgets
  // drawn later.
  if (on_card) ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(fill.packed()));
  // The field edits the string's own buffer. The size is capacity() + 1 because a std::string also
  // holds room for the closing null: a capacity of 15 gives a buffer of 16. Longer input goes
  // through the resize callback, which receives the string as its user data.
  const bool changed = ImGui::InputTextWithHint(id, hint_text.c_str(), text.data(), text.capacity() + 1,
                                                ImGuiInputTextFlags_CallbackResize, ui::resize_string_callback, &text);
  if (on_card) ImGui::PopStyleColor();
  AccessNode node;
  node.role = AccessRole::TextInput;
  node.label = hint_text;
  // Copied after the field has run, so the node carries this frame's edit.
  node.value = text;
  node.rect = ui::last_item_rect();
  ctx.add_access_node(std::move(node));
  return changed;
}

// One option of an open combo box; its text (outside text included) painted as plain text.
bool prefs_combo_option(UiContext& ctx, std::string_view text, bool selected, int index) {
  // The options all use the label "##option", so the index alone keeps their Ids apart, even when
  // two texts are equal.
  ImGui::PushID(index);
  const bool clicked = ImGui::Selectable("##option", selected);
  ImGui::PopID();
  const Rect r = ui::last_item_rect();
  // Centred in the row: a height of 20 with a text line of 14 starts the text 3 below the top.
  // AddText prints "##" as it stands, where a Selectable label would cut it off.
  ImGui::GetWindowDrawList()->AddText(ImVec2(r.min.x, r.min.y + (r.height() - ImGui::GetTextLineHeight()) / 2),
                                      ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
  AccessNode node;
  node.role = AccessRole::MenuItem;
  node.label = std::string(text);
  node.selected = selected;
  node.rect = r;
  ctx.add_access_node(std::move(node));
  return clicked;
}

// A combo box whose shown text (outside text included) is painted as plain text, never parsed for Ids.
bool prefs_begin_combo(UiContext& ctx, const char* id, std::string_view name, const std::string& shown, float width) {
  // The position and the draw list are taken before BeginCombo. Once the box is open, the popup is
  // the current window, and asking then would paint the text into the popup.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGui::SetNextItemWidth(width);
  const bool open = ImGui::BeginCombo(id, "");
  const float h = ImGui::GetFrameHeight();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  // Keeps a long text off the arrow button, which is a square of the frame's height: with a width
  // of 240 and a height of 22 the text is cut at 218. The max keeps the rectangle from turning
  // inside out when the width is smaller than the height.
  dl->PushClipRect(at, ImVec2(at.x + std::max(width - h, 0.0f), at.y + h), true);
  dl->AddText(ImVec2(at.x + pad.x, at.y + pad.y), ImGui::GetColorU32(ImGuiCol_Text), shown.data(),
              shown.data() + shown.size());
  dl->PopClipRect();
  AccessNode node;
  node.role = AccessRole::ComboBox;
  node.label = std::string(name);
  node.value = shown;
  // Computed from the saved position, since the last item may belong to the popup by now.
  node.rect = Rect{{at.x, at.y}, {at.x + width, at.y + h}};
  ctx.add_access_node(std::move(node));
  return open;
}

// The monitor rows listed at most every two seconds while the row is drawn (open or not).
const std::vector<capture::MonitorRow>& prefs_monitor_rows(app::App& app, UiContext& ctx) {
  const Id id("prefs-monitors");
  const double now = ctx.time();
  MonitorListing* stored = ctx.memory().get_mut<MonitorListing>(id);
  // A null pointer, as on the first call, must count as not fresh, because the rows are read
  // through the pointer below.
  if (!monitor_listing_fresh(stored, now)) {
    // Without a monitor_rows worker an empty list is stored with the time, so the fixed options
    // are still offered.
    ctx.memory().set(id, MonitorListing{now, app.workers.monitor_rows ? app.workers.monitor_rows()
                                                                      : std::vector<capture::MonitorRow>{}});
    // Fetched again, as the pointer from before the set may be null or refer to the replaced
    // listing. The returned reference points into ctx's memory, so callers use it within the frame
    // and do not keep it.
    stored = ctx.memory().get_mut<MonitorListing>(id);
  }
  return stored->rows;
}

void prefs_monitor_combo(app::App& app, UiContext& ctx) {
  using Fm = settings::FullscreenMonitor;
  const std::vector<capture::MonitorRow>& rows = prefs_monitor_rows(app, ctx);
  Fm& value = app.user_settings.fullscreen_monitor;
  // The label comes from the saved value and not from the rows, so the closed box has a text even
  // when that monitor is not listed.
  const std::string shown = fullscreen_monitor_label(value);
  if (prefs_begin_combo(ctx, "##prefs-fullscreen-monitor", "prefs-fullscreen-monitor", shown, 240)) {
    // Clicking the option already selected writes nothing.
    const auto option = [&](std::string_view text, const Fm& choice, bool selected, int index) {
      if (prefs_combo_option(ctx, text, selected, index) && !selected) value = choice;
    };
    // Indexes 0 and 1 belong to the two fixed options; the monitors follow, so the first row gets
    // 2.
    option(texts::kMonitorPrimary, Fm{Fm::Primary{}}, std::holds_alternative<Fm::Primary>(value.value), 0);
    option(texts::kMonitorWindow, Fm{Fm::Window{}}, std::holds_alternative<Fm::Window>(value.value), 1);
    for (std::size_t i = 0; i < rows.size(); ++i)
      option(monitor_choice_label(i, rows[i]), monitor_choice(rows[i]), monitor_choice_selected(value, rows[i]),
             static_cast<int>(i) + 2);
    ImGui::EndCombo();
  }
}

void prefs_corner_combo(app::App& app, UiContext& ctx) {
  settings::StatsCorner& corner = app.user_settings.stats_corner;
  // Copied before the options run, so a new corner shows in the closed box from the next frame on.
  const std::string shown(stats_corner_label(corner));
  if (prefs_begin_combo(ctx, "##prefs-stats-corner", "prefs-stats-corner", shown, 160)) {
    for (std::size_t i = 0; i < kStatsCorners.size(); ++i)
      if (prefs_combo_option(ctx, kStatsCorners[i].second, kStatsCorners[i].first == corner, static_cast<int>(i)))
        corner = kStatsCorners[i].first;
    ImGui::EndCombo();
  }
}

template <std::size_t N>
bool prefs_number_choices(UiContext& ctx, std::uint32_t& value, const std::array<std::uint32_t, N>& options,
                          std::string_view format) {
  bool changed = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) ImGui::SameLine();
    // The chip edits an index; the value outside the list selects none.
    std::uint8_t current = 255;
    for (std::size_t j = 0; j < N; ++j)
      if (options[j] == value) current = static_cast<std::uint8_t>(j);
    ImGui::PushID(static_cast<int>(i));
    // choice_row edits only the local index; value changes just here, and only to a listed option.
    // With 15, 30, 60, 120 and a value of 60, current is 2; a click on the first chip sets 15 and
    // returns true. A click on the chip already selected reports no change, so callers do not
    // apply settings for nothing.
    if (theme::choice_row(ctx, current, static_cast<std::uint8_t>(i), fmt::format(fmt::runtime(format), options[i])) &&
        value != options[i]) {
      value = options[i];
      changed = true;
    }
    ImGui::PopID();
  }
  return changed;
}

std::expected<void, std::string> prefs_open_folder(app::App& app, const std::filesystem::path& folder) {
  // A worker, when set, replaces Explorer altogether: its error is returned and Explorer is not
  // tried after it.
  if (app.workers.open_folder) return app.workers.open_folder(folder);
  return app::open_in_explorer(folder);
}

void prefs_clip_folder(app::App& app, UiContext& ctx) {
  const std::string hint = fmt::format(fmt::runtime(texts::kClipDirHint), app.default_clip_folder().string());
  // The settings are applied on each frame that edits the text, so the button beside the field
  // already opens the folder as typed.
  if (prefs_text_field(ctx, "##prefs-clip-dir", app.user_settings.clip_dir, hint, 240)) app.apply_clip_settings();
  ImGui::SameLine();
  if (theme::sized_button(ctx, 1, texts::kOpenFolder, true).clicked) {
    const std::filesystem::path folder = app.clip_folder();
    std::error_code ec;
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is no error. After a failure the opening is still tried, and it logs its own warning.
    std::filesystem::create_directories(folder, ec);
    if (ec) core::log::warn(texts::kClipDirNotCreated, {{"err", ec.message()}});
    if (auto opened = prefs_open_folder(app, folder); !opened)
      core::log::warn(texts::kClipDirNotOpened, {{"err", opened.error()}});
  }
}

void prefs_log_folder(app::App& app, UiContext& ctx) {
  if (!theme::sized_button(ctx, 1, texts::kOpenFolder, true).clicked) return;
  const std::filesystem::path folder = platform::log_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows when it is opened
  if (auto opened = prefs_open_folder(app, folder); !opened)
    core::log::warn(texts::kLogDirNotOpened, {{"err", opened.error()}});
}

// 18 × 18: a 1-px circle around an "i"; hovering shows the help text.
void prefs_info_button(UiContext& ctx, std::string_view help) {
  // The label is the same in each row; the PushID around the row in prefs_list_body makes it
  // unique.
  ImGui::InvisibleButton("##info", ImVec2(18, 18));
  const bool hovered = ImGui::IsItemHovered();
  const Rect r = ui::last_item_rect();
  const ImVec2 c(r.center().x, r.center().y);
  const Color32 colour = theme::palette_color_for(ctx, hovered ? 0xE2E8F0 : 0x94A3B8);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A radius of 8.5 with a stroke of 1 reaches 9 from the centre, just filling the 18-pixel
  // button.
  dl->AddCircle(c, 8.5f, colour.packed(), 0, 1);
  ImFont* font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 11);
  const std::string_view mark = texts::kPrefsMoreInfoMark;
  // Measured with the font that paints it, or with ImGui's current font when none was found;
  // mixing the two would put the mark off centre.
  const ImVec2 size = font ? font->CalcTextSizeA(11, FLT_MAX, 0, mark.data(), mark.data() + mark.size())
                           : ImGui::CalcTextSize(mark.data(), mark.data() + mark.size());
  const ImVec2 text_at(c.x - size.x / 2, c.y - size.y / 2);
  if (font) dl->AddText(font, 11, text_at, colour.packed(), mark.data(), mark.data() + mark.size());
  else dl->AddText(text_at, colour.packed(), mark.data(), mark.data() + mark.size());
  if (hovered) {
    TooltipScope tip(ctx);
    theme::hover_text_body(ctx, help);
  }
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(texts::kPrefsMoreInfo);
  node.rect = r;
  ctx.add_access_node(std::move(node));
}

}  // namespace

void set_links_in_app(app::App& app) {
  // Reads the setting, so the caller changes it before calling.
  const bool on = app.user_settings.open_links_in_app;
  const app::LinkRegistration r = app::apply_link_registration(on);
  using Failure = app::LinkRegistration::Failure;
  // Failures are tested before the switch's state, so a registration or removal that failed is not
  // announced as done.
  if (r.failure == Failure::NoExecutable)
    app.push_notice(fmt::format(fmt::runtime(texts::kLinksNoExecutable), r.error), app::NoticeKind::Error);
  else if (r.failure == Failure::Scheme)
    app.push_notice(fmt::format(fmt::runtime(texts::kLinksSchemeFailed), r.error), app::NoticeKind::Error);
  else if (on) app.push_notice(std::string(texts::kLinksInApp), app::NoticeKind::Success);
  else app.push_notice(std::string(texts::kLinksInBrowser), app::NoticeKind::Info);
}

// The case numbers are the ids of kPrefItems, so a change of ids in the table must be followed
// here. An id without a case, such as 3, draws nothing.
void draw_pref_item(app::App& app, UiContext& ctx, std::uint8_t id) {
  settings::Settings& s = app.user_settings;
  ImGui::PushID(id);
  switch (id) {
    case 0: prefs_text_field(ctx, "##prefs-url", s.url, {}, 240); break;
    case 1:
      // The desktop is touched only in the frame where the switch changes, not each time the row
      // is drawn.
      if (theme::toggle_switch(ctx, s.open_links_in_app).changed) set_links_in_app(app);
      break;
    case 2: theme::toggle_switch(ctx, s.start_minimized); break;
    case 4: theme::toggle_switch(ctx, s.close_to_tray); break;
    case 5: theme::toggle_switch(ctx, s.tray_stop_watching); break;
    case 6: theme::toggle_switch(ctx, s.discord_presence); break;
    case 7: theme::toggle_switch(ctx, s.check_updates); break;
    case 8: draw_update_row(app, ctx); break;
    case 9:
      prefs_choices<settings::ThemeMode, 3>(ctx, s.theme, {{{settings::ThemeMode::Dark, "Escuro"},
                                                            {settings::ThemeMode::Light, "Claro"},
                                                            {settings::ThemeMode::System, "Sistema"}}});
      break;
    // A stored scale outside these four, such as 110, selects no chip and stays as it is until one
    // is clicked.
    case 10: prefs_number_choices<4>(ctx, s.ui_scale, {75, 100, 125, 150}, texts::kUiScalePercent); break;
    case 11: theme::toggle_switch(ctx, s.compact_mode); break;
    case 12: prefs_monitor_combo(app, ctx); break;
    case 13: {
      // The two chips need a value to compare and edit, so the bool travels as 0 or 1 and is
      // written back each frame: false shows "Padrão" as selected, and a click on "Baixa latência"
      // makes v 1 and the setting true.
      std::uint8_t v = s.low_latency_watch ? 1 : 0;
      theme::choice_row(ctx, v, 0, "Padrão");
      ImGui::SameLine();
      theme::choice_row(ctx, v, 1, "Baixa latência");
      s.low_latency_watch = v == 1;
      break;
    }
    case 14: {
      // Only a room without a media server greys it out (outside a room the flag is true).
      const bool enabled = app.status.sfu_available;
      if (!enabled) ImGui::BeginDisabled();
      // The switch works on a copy, so a greyed-out row shows the stored choice but cannot alter
      // it.
      bool value = s.p2p_direct;
      if (theme::toggle_switch(ctx, value).changed && enabled) s.p2p_direct = value;
      if (!enabled) ImGui::EndDisabled();
      break;
    }
    case 15: theme::toggle_switch(ctx, s.vsync); break;
    case 16:
      prefs_choices<settings::HdrOutput, 2>(
          ctx, s.hdr_output, {{{settings::HdrOutput::Auto, texts::kHdrAuto}, {settings::HdrOutput::Off, texts::kHdrOff}}});
      break;
    case 17:
      prefs_choices<settings::Overlay, 3>(ctx, s.stats_overlay, {{{settings::Overlay::Off, texts::kOverlayOff},
                                                                  {settings::Overlay::Compact, texts::kOverlayCompact},
                                                                  {settings::Overlay::Detailed, texts::kOverlayDetailed}}});
      break;
    case 18: prefs_corner_combo(app, ctx); break;
    // Two rows can edit one hotkey slot: 19 and 34 share slot 2, 24 and 32 slot 0, 31 and 33 slot
    // 1. A search may show both at once, and the PushID above keeps their widgets apart.
    case 19:
    case 34: draw_hotkey_control(app, ctx, 2); break;
    case 20:
      // The switch has already written its new value, so this holds only in the frame where it is
      // turned off; the preset is then adjusted to match.
      if (theme::toggle_switch(ctx, s.experimental_120fps).changed && !s.experimental_120fps)
        lower_fps_after_120_off(s.preset);
      break;
    case 21: draw_surround_device_row(app, ctx); break;
    case 22:
      if (prefs_number_choices<4>(ctx, s.clip_seconds, {15, 30, 60, 120}, texts::kClipSecondsLabel))
        app.apply_clip_settings();
      break;
    case 23: prefs_clip_folder(app, ctx); break;
    case 24:
    case 32: draw_hotkey_control(app, ctx, 0); break;
    case 25: theme::toggle_switch(ctx, s.auto_fullscreen_on_control); break;
    case 26: theme::toggle_switch(ctx, s.capture_on_fullscreen); break;
    case 27: theme::toggle_switch(ctx, s.send_gamepad); break;
    case 28:
      prefs_choices<settings::HostCursor, 3>(ctx, s.host_cursor, {{{settings::HostCursor::Auto, "Auto"},
                                                                  {settings::HostCursor::Always, "Sempre"},
                                                                  {settings::HostCursor::Hidden, "Oculto"}}});
      break;
    case 29: draw_gamepad_driver_row(app, ctx); break;
    case 30: prefs_idle_combo(app, ctx); break;
    case 31:
    case 33: draw_hotkey_control(app, ctx, 1); break;
    // Rows 35 to 41 only display key names written here and edit no setting, so a shortcut changed
    // elsewhere needs its text changed here too.
    case 35: key_caps(ctx, "Ctrl+Alt+F8"); break;
    case 36: key_caps(ctx, "Ctrl+Alt+F9"); break;
    case 37: key_caps(ctx, "Ctrl+Alt+F11"); break;
    case 38: key_caps(ctx, "Ctrl+B"); break;
    case 39: key_caps(ctx, "Alt+S"); break;
    case 40: key_caps(ctx, "F"); break;
    case 41: key_caps(ctx, "Ctrl+0"); break;
    case 42:
      // Passed on at once, so the trace follows the switch without a restart.
      if (theme::toggle_switch(ctx, s.trace_latency).changed) decode::set_latency_trace(s.trace_latency);
      break;
    case 43: prefs_log_folder(app, ctx); break;
    default: break;
  }
  ImGui::PopID();
}

// The list's head, then the no-results card or the group cards with their rows.
void prefs_list_body(app::App& app, UiContext& ctx, const PrefsListModel& model) {
  const Color32 muted = theme::palette_color_for(ctx, 0x94A3B8);
  ImGui::Dummy(ImVec2(0, 20));
  label(ctx, model.title);
  label(ctx, model.subtitle, muted);
  ImGui::Dummy(ImVec2(0, 16));
  if (model.no_results) {
    const ImVec2 card_at = ImGui::GetCursorScreenPos();
    const float card_right = card_at.x + ImGui::GetContentRegionAvail().x;
    ImGui::Indent(24);
    // ImGui adds the item spacing after the Dummy, so it is subtracted first: with a spacing of 8,
    // a Dummy of 16 gives the full 24.
    ImGui::Dummy(ImVec2(0, 24 - ImGui::GetStyle().ItemSpacing.y));
    label(ctx, texts::kPrefsNothingFound, muted);
    ImGui::Dummy(ImVec2(0, 24 - ImGui::GetStyle().ItemSpacing.y));
    ImGui::Unindent(24);
    // Drawn last because the card's bottom is known only after its text. It is an outline, so it
    // covers nothing and needs no draw channels.
    ImGui::GetWindowDrawList()->AddRect(card_at, ImVec2(card_right, ImGui::GetCursorScreenPos().y),
                                        theme::palette_color_for(ctx, 0x334155).packed(), 8, 0, 1);
    ImGui::Dummy(ImVec2(0, 12));
    return;
  }
  const float card_w = ImGui::GetContentRegionAvail().x;
  for (const PrefGroup& group : model.groups) {
    // The card's fill goes under its rows: drawn after them on a lower channel.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // ImDrawList does not support nested splits, so no control in these rows may split this same
    // list before ChannelsMerge.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const ImVec2 card_min = ImGui::GetCursorScreenPos();
    ImGui::Indent(16);
    ImGui::Dummy(ImVec2(0, 12));
    // The 32 is the 16-pixel margin on both sides.
    ImGui::PushItemWidth(card_w - 32);
    theme::caption_text(ctx, group.heading);
    ImGui::Dummy(ImVec2(0, 4));
    for (std::uint8_t id : group.items) {
      // The id is used as a position in the table, so each item's id must equal its index.
      const PrefItem& item = kPrefItems.at(id);
      ImGui::PushID(id);
      // The indent has already taken the left margin; the 16 is the right one. A card 460 wide
      // leaves 444 - 16 = 428 and puts the control beside the text; one 450 wide leaves 418 and
      // stacks them.
      const bool inline_row = ImGui::GetContentRegionAvail().x - 16 >= kPrefsRowInlineFrom;
      // The control's size from the last frame places it at the card's right edge before it is drawn.
      const Id size_id = Id("prefs-control-size").with(std::uint64_t{id});
      // 240 by 28 is a guess for a row never drawn before; the size stored below corrects it in
      // the next frame.
      const Vec2 control = ctx.memory().get<Vec2>(size_id).value_or(Vec2{240, 28});
      if (!inline_row) ImGui::Dummy(ImVec2(0, 12));
      const ImVec2 row_at = ImGui::GetCursorScreenPos();
      // Grouped so that the item rectangle read after EndGroup covers the title, badge, button and
      // hint together.
      ImGui::BeginGroup();
      label(ctx, item.title, theme::palette_color_for(ctx, 0xE2E8F0));
      if (item.item_badge != kNoBadge) {
        ImGui::SameLine();
        theme::badge(ctx, item.item_badge == 0 ? 6 : 7, kPrefBadges.at(item.item_badge), 20);
      }
      if (!item.help.empty()) {
        ImGui::SameLine();
        prefs_info_button(ctx, item.help);
      }
      if (!item.hint.empty()) label(ctx, item.hint, muted);
      ImGui::EndGroup();
      const float text_bottom = ImGui::GetItemRectMax().y;
      float row_bottom = text_bottom;
      if (inline_row) {
        // A row is at least 44 high, and the control is centred in it: 28 high, it starts 8 below
        // the top. Its left edge is counted back from the card's right margin but never lies left
        // of the text's start.
        const float row_h = std::max(44.0f, text_bottom - row_at.y);
        ImGui::SetCursorScreenPos(
            ImVec2(std::max(card_min.x + card_w - 16 - control.x, row_at.x), row_at.y + (row_h - control.y) / 2));
        row_bottom = row_at.y + row_h;
      } else {
        ImGui::Dummy(ImVec2(0, 8));
      }
      ImGui::BeginGroup();
      draw_pref_item(app, ctx, id);
      ImGui::Dummy(ImVec2(0, 0));
      ImGui::EndGroup();
      // Measured anew each frame, so a control that changes size is out of place for one frame at
      // most.
      const ImVec2 drawn = ImGui::GetItemRectSize();
      ctx.memory().set(size_id, Vec2{drawn.x, drawn.y});
      // A control taller than its row pushes the bottom down. A stacked row also gets 12 of space
      // below, matching the 12 above it.
      row_bottom = std::max(row_bottom, ImGui::GetItemRectMax().y + (inline_row ? 0.0f : 12.0f));
      // An inline control leaves the cursor out of line with the text, so it returns to the row's
      // left edge for what follows.
      ImGui::SetCursorScreenPos(ImVec2(row_at.x, row_bottom));
      ImGui::Dummy(ImVec2(1, 0));  // ends the row also when the item has no control
      // The error shows under each visible row that shares the edited slot, not only under the one
      // clicked.
      if (auto error = prefs_hotkey_error(id, app.hotkey_edit_slot, app.hotkey_errors)) {
        label(ctx, *error, theme::palette_color_for(ctx, 0xFFB3AD));
        ImGui::Dummy(ImVec2(0, 8));
      }
      // Separators go between rows, so the last one gets none.
      if (id != group.items.back()) ImGui::Separator();
      ImGui::PopID();
    }
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PopItemWidth();
    ImGui::Unindent(16);
    // The card's height exists only now that its rows are laid out, which is why the fill waits
    // until here.
    const ImVec2 card_max{card_min.x + card_w, ImGui::GetCursorScreenPos().y};
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(card_min, card_max, theme::palette_color_for(ctx, 0x1C2027).packed(), 12);
    dl->AddRect(card_min, card_max, theme::palette_color_for(ctx, 0x334155).packed(), 12, 0, 1);
    // Puts the fill below the rows and ends the split, so the next group can start its own.
    dl->ChannelsMerge();
    ImGui::Dummy(ImVec2(0, 16));
  }
}

void draw_preferences(app::App& app, UiContext& ctx, Vec2 size) {
  const Color32 muted = theme::palette_color_for(ctx, 0x94A3B8);
  // Header: the version on the left, "Fechar" at the right edge (placed by its width of the last frame).
  label(ctx, fmt::format(fmt::runtime(texts::kPrefsVersion), core::kVersion), muted);
  const Id close_id = Id("prefs-header").with("close-width");
  const float close_w = ctx.memory().get<float>(close_id).value_or(80.0f);
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - close_w, 0.0f));
  // Only the flag changes here; the rest of the window is still drawn in this frame.
  if (theme::sized_button(ctx, 2, texts::kPrefsClose, false).clicked) app.prefs_open = false;
  ctx.memory().set(close_id, ImGui::GetItemRectSize().x);
  // The footer line keeps its height under the list.
  const float footer_h = ImGui::GetTextLineHeightWithSpacing() + 4 + ImGui::GetStyle().ItemSpacing.y;

  const bool strip = size.x < kPrefsStripBelow;
  // Never below 40, so a very short window still gets a body of positive height.
  const float body_h = std::max(ImGui::GetContentRegionAvail().y - footer_h, 40.0f);
  // Serves the navigation only; the list is drawn from the model rebuilt further down.
  PrefsListModel model = prefs_list_model(app.prefs_search, app.prefs_section);
  ImFont* nav_font = theme::font_for(ctx, theme::FontFamily::Proportional, 14);
  ImFont* nav_bold = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 14);
  ImFont* count_font = theme::font_for(ctx, theme::FontFamily::Proportional, 12);
  const auto text_width = [](ImFont* font, float size, std::string_view text) {
    return font ? font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x
                : ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  };
  // The entry's width in the strip: the name plus 20, and the count plus 12 while searching.
  const auto nav_width = [&](const PrefNavEntry& e) {
    // Measured in the bold face when selected, as it is painted. The 20 is a margin of 10 on both
    // sides, and the 12 is the gap between name and count: a name of 60 with a count of 7 gives
    // 99.
    float w = text_width(e.selected ? nav_bold : nav_font, 14, e.name) + 20;
    if (e.count) w += text_width(count_font, 12, fmt::format("{}", *e.count)) + 12;
    return w;
  };
  const auto nav_entries = [&](bool wrap) {
    for (const PrefNavEntry& e : model.nav) {
      const float width = nav_width(e);
      // Section 0 starts its own line, since the item before it is the search field.
      if (wrap && e.section > 0) {
        // Side by side while the entry fits; otherwise it starts the next line.
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        // With the last entry ending at 300, a spacing of 8 and a limit of 400, a width of 90
        // stays on the line and 100 starts a new one.
        if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right) ImGui::SameLine();
      }
      ImGui::PushID(e.section);
      // Hovering the selected entry keeps its selected colour instead of switching to the hover
      // one.
      ImGui::PushStyleColor(ImGuiCol_HeaderHovered,
                            e.selected ? ImGui::GetStyleColorVec4(ImGuiCol_Header)
                                       : ImGui::ColorConvertU32ToFloat4(theme::palette_color_for(ctx, 0x1E293B).packed()));
      // A width of 0 lets the entry fill the column; in the strip it takes its measured width.
      const bool clicked = ImGui::Selectable("##nav", e.selected, 0, ImVec2(wrap ? width : 0, 32));
      ImGui::PopStyleColor();
      ImGui::PopID();
      const Rect r = ui::last_item_rect();
      ImDrawList* dl = ImGui::GetWindowDrawList();
      ImFont* font = e.selected ? nav_bold : nav_font;
      const Color32 colour = theme::palette_color_for(ctx, e.selected ? 0xE2E8F0 : 0x94A3B8);
      const float mid = r.center().y;
      // Half the font size of 14 is taken off the middle to centre the name; the count below does
      // the same with 6 for its 12.
      if (font) dl->AddText(font, 14, ImVec2(r.min.x + 10, mid - 7), colour.packed(), e.name.data(), e.name.data() + e.name.size());
      else dl->AddText(ImVec2(r.min.x + 10, mid - 7), colour.packed(), e.name.data(), e.name.data() + e.name.size());
      AccessNode node;
      if (e.count) {
        const std::string count = fmt::format("{}", *e.count);
        const float cw = text_width(count_font, 12, count);
        const Color32 muted_count = theme::palette_color_for(ctx, 0x94A3B8);
        if (count_font) dl->AddText(count_font, 12, ImVec2(r.max.x - 10 - cw, mid - 6), muted_count.packed(), count.c_str());
        else dl->AddText(ImVec2(r.max.x - 10 - cw, mid - 6), muted_count.packed(), count.c_str());
        node.value = count;
      }
      node.role = AccessRole::Tab;
      node.label = std::string(e.name);
      node.selected = e.selected;
      node.rect = r;
      ctx.add_access_node(std::move(node));
      // Only app's fields change, so the model.nav being walked stays intact. Clearing the search
      // matters because a query would otherwise keep showing results from all sections.
      if (clicked) {
        app.prefs_section = e.section;
        app.prefs_search.clear();
      }
    }
  };
  const auto search_field = [&](float width) {
    prefs_text_field(ctx, "##prefs-search", app.prefs_search, texts::kPrefsSearchHint, width, false);
  };
  if (strip) {
    // As high as the search field and the wrapped lines of entries.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float avail = ImGui::GetContentRegionAvail().x;
    float line = 0;
    int lines = 1;
    for (const PrefNavEntry& e : model.nav) {
      const float width = nav_width(e);
      if (line > 0 && line + style.ItemSpacing.x + width > avail) {
        ++lines;
        line = 0;
      }
      line += (line > 0 ? style.ItemSpacing.x : 0) + width;
    }
    const float strip_h = ImGui::GetFrameHeightWithSpacing() + lines * (32 + style.ItemSpacing.y);
    ChildScope nav(ctx, Id("prefs-nav-strip"), {ImGui::GetContentRegionAvail().x, strip_h});
    search_field(ImGui::GetContentRegionAvail().x);
    nav_entries(true);
  } else {
    {
      // The inner braces end this child before SameLine, which then places the list beside the
      // column and not inside it.
      ChildScope nav(ctx, Id("prefs-nav"), {kPrefsNavWidth, body_h});
      search_field(kPrefsNavWidth - 8);
      ImGui::Dummy(ImVec2(0, 12));
      nav_entries(false);
    }
    ImGui::SameLine();
  }
  model = prefs_list_model(app.prefs_search, app.prefs_section);  // after a click or a letter of this frame

  // Taken from the rebuilt model. The first letter of a query changes the pair and sends the list
  // to the top; further letters leave it equal, so the scroll position stays.
  const PrefsShown now{app.prefs_section, !model.searching};
  const Id shown_id("prefs-shown");
  const bool to_top = prefs_scroll_to_top(ctx.memory().get<PrefsShown>(shown_id), now);
  // Stored after the comparison; the other way round no change would ever be seen.
  ctx.memory().set(shown_id, now);
  {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ChildScope list(ctx, Id("prefs"), {avail.x, std::max(avail.y - footer_h, 40.0f)}, true);
    // Called inside the child, because SetScrollY acts on the current window.
    if (to_top) ImGui::SetScrollY(0);
    prefs_list_body(app, ctx, model);
  }
  // This gap and the line after it are what footer_h adds up, so a change here needs the same
  // change there.
  ImGui::Dummy(ImVec2(0, 4));
  label(ctx, texts::kPrefsFooter, muted);
}

}  // namespace tavimo::ui::transmit
