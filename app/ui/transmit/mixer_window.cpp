/*
 * Builds the mixer window as data: lists of named widgets with rectangles, texts, colours and
 * intents, computed from the configuration, the window state and the session status. One model
 * covers the window's frame, another decides which applications are listed, and a third lays out a
 * single row. Buttons carry their intent along, and apply_mixer_intent is where an intent changes
 * the configuration or the window state. The building functions modify none of their inputs, so a
 * change shows once the models are built again. Window positions count from the panel's top-left
 * corner, row positions from the row's.
 */
#include "app/ui/transmit/mixer_window.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/audio_mixer/discovery.hpp"
#include "app/session/session_status.hpp"
#include "app/theme/text_case.hpp"
#include "app/ui/transmit/texts.hpp"
#include "platform/identity.hpp"

namespace tavimo::ui::transmit {
namespace {

using settings::MixerMode;

Rect mw_at(float x, float y, float w, float h) { return Rect::from_size({x, y}, {w, h}); }

// Takes one fixed colour for each theme, unlike the label and button helpers, which take design
// codes.
MixerWidget mw_fill(std::string name, Rect rect, float rounding, std::uint32_t light, std::uint32_t dark) {
  MixerWidget w;
  w.name = std::move(name);
  w.kind = MixerWidgetKind::Fill;
  w.rect = rect;
  w.rounding = rounding;
  w.light = Color32::rgb(light);
  w.dark = Color32::rgb(dark);
  return w;
}

// Sets no kind, so labels rely on the one a new MixerWidget starts with.
MixerWidget mw_label(std::string name, Rect rect, std::string text, float size, std::uint32_t code,
                  bool monospace = false) {
  MixerWidget w;
  w.name = std::move(name);
  w.rect = rect;
  w.text = std::move(text);
  w.size = size;
  w.foreground = code;
  w.monospace = monospace;
  return w;
}

MixerWidget mw_button(std::string name, Rect rect, std::string text, std::optional<std::string> glyph,
                   std::uint32_t background, std::uint32_t foreground, std::optional<MixerIntent> intent) {
  MixerWidget w;
  w.name = std::move(name);
  w.kind = MixerWidgetKind::Button;
  w.rect = rect;
  w.text = std::move(text);
  w.glyph = std::move(glyph);
  w.background = background;
  w.foreground = foreground;
  w.intent = std::move(intent);
  return w;
}

MixerWidget mw_glyph(std::string name, Rect rect, std::string icon) {
  MixerWidget w;
  w.name = std::move(name);
  w.kind = MixerWidgetKind::Glyph;
  w.rect = rect;
  w.glyph = std::move(icon);
  return w;
}

MixerWidget mw_slider(std::string name, Rect rect, std::string text, std::uint32_t code) {
  MixerWidget w;
  w.name = std::move(name);
  w.kind = MixerWidgetKind::Slider;
  w.rect = rect;
  w.text = std::move(text);
  w.foreground = code;
  return w;
}

MixerWidget mw_meter(std::string name, Rect rect, bool active, float level, bool live) {
  MixerWidget w;
  w.name = std::move(name);
  w.kind = MixerWidgetKind::Meter;
  w.rect = rect;
  w.active = active;
  w.level = level;
  w.live = live;
  return w;
}

// Strips the six ASCII white-space characters from both ends without copying; the result views the
// caller's text and must not outlive it.
std::string_view mixer_trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Counts over the whole configuration, so selected applications that are hidden from the list are
// included.
std::size_t mw_selected_count(const settings::MixerConfig& config) {
  return static_cast<std::size_t>(std::count_if(config.applications.begin(), config.applications.end(),
                                                [](const auto& e) { return e.second.selected; }));
}

}  // namespace

// Gives the first widget of that name, or null. The pointer leads into the vector and goes stale
// when widgets are added or the model is destroyed.
const MixerWidget* MixerWindowModel::find(std::string_view name) const {
  for (const MixerWidget& w : widgets)
    if (w.name == name) return &w;
  return nullptr;
}

// A screen 600 high gives 552, one of 1080 is capped at 741, and one of 200 is raised to 260.
float mixer_desired_height(float screen_height) { return std::clamp(screen_height - 48, 260.0f, 741.0f); }

// Picks the layout from the width that is left after the margin, not from the screen itself. A
// screen 1280 wide gives 896 and the full layout; one 500 wide gives 452, which is both narrow and
// compact, so the header, controls and footer take 88, 228 and 100.
MixerGeometry mixer_geometry(Vec2 screen, float desired_height) {
  MixerGeometry g;
  g.w = std::clamp(screen.x - 48, 260.0f, 896.0f);
  g.narrow = g.w < 560;
  g.compact = g.w < 800;
  g.header = g.narrow ? 88 : 72;
  g.controls = g.compact ? 228 : 153;
  g.footer = g.narrow ? 100 : 80;
  // Room for the three bands and 60 more is demanded first, and the screen limit is applied last,
  // so on a low screen the window stays on it even if the bands no longer fit.
  g.h = std::min(std::max(desired_height, g.header + g.controls + g.footer + 60), screen.y - 16);
  return g;
}

std::string mixer_mode_badge(const settings::MixerConfig& config) {
  // Surround outranks the mode, so with it on the badge names neither the mode nor the audio
  // layer.
  if (config.surround) return std::string(texts::kBadgeSurround);
  const std::string_view format = config.mode == MixerMode::Applications ? texts::kBadgeIsolation : texts::kBadgeSource;
  return fmt::format(fmt::runtime(format), platform::platform_audio_layer_name());
}

bool mixer_clear_enabled(const settings::MixerConfig& config, const MixerWindowState& state) {
  if (config.mode != MixerMode::Applications || state.listed.empty()) return false;
  // Looks for a listed application without a last-heard entry, the same test ClearList uses, so
  // the button is enabled only when pressing it would hide something.
  return std::any_of(state.listed.begin(), state.listed.end(),
                     [&](const std::string& key) { return !state.last_heard.contains(key); });
}

// Lays out everything except the application rows. Each background fill is pushed before the
// widgets that lie on it, so the order of the vector matters to whoever paints it in sequence.
MixerWindowModel mixer_window_model(const settings::MixerConfig& config, const MixerWindowState& state,
                                    const MixerFrameInputs& in) {
  MixerWindowModel m;
  const MixerGeometry g = mixer_geometry(in.screen, in.desired_height);
  m.geometry = g;
  const float W = g.w, H = g.h, Hh = g.header, Hc = g.controls, Hf = g.footer;
  auto& out = m.widgets;

  out.push_back(mw_fill("panel", mw_at(0, 0, W, H), 8, 0xFFFFFF, 0x191B1F));
  out.push_back(mw_fill("header", mw_at(0, 0, W, Hh), 8, 0xF9FAFB, 0x22252A));
  out.push_back(mw_fill("icon-tile", mw_at(24, 16, 40, 40), 4, 0xE8EBF0, 0x2B2F35));
  out.push_back(mw_glyph("header-glyph", mw_at(32, 24, 24, 24), "instant_mix"));
  out.push_back(mw_label("title", mw_at(76, 16, W - 138, 24), std::string(texts::kMixerTitle), 16, 0xDFE2ED));
  // Kept clear of the close button: W - 100 would reach under it.
  out.push_back(mw_label("subtitle", mw_at(76, 40, W - 138, 16), std::string(texts::kMixerSubtitle), 12, 0xC2C6D6));
  if (W >= 800) out.push_back(mw_label("mode-badge", mw_at(W - 280, 22, 210, 24), mixer_mode_badge(config), 12, 0xADC6FF, true));
  out.push_back(mw_button("close", mw_at(W - 56, 20, 32, 32), std::string(texts::kCloseMixer), "close", 0x262A32, 0xC2C6D6,
                       mixer_intent::Close{}));

  out.push_back(mw_fill("controls-band", mw_at(0, Hh, W, Hc), 0, 0xFFFFFF, 0x15171B));
  const float Tw = g.narrow ? W - 48 : 383;
  // Splits the strip into two tabs with 4 around and between them: a strip of 383 gives 185.5
  // each, so the first spans 28 to 213.5 and the second 217.5 to 403, in a strip that ends at 407.
  const float t = (Tw - 12) / 2;
  out.push_back(mw_fill("tab-strip", mw_at(24, Hh + 12, Tw, 32), 4, 0xE8EBF0, 0x2B2F35));
  const bool apps = config.mode == MixerMode::Applications;
  MixerWidget tab_apps = mw_button("tab-applications", mw_at(28, Hh + 16, t, 24),
                                fmt::format(fmt::runtime(texts::kTabApplications), mw_selected_count(config)), std::nullopt,
                                apps ? 0xADC6FF : 0x262A32, apps ? 0x002E6A : 0xC2C6D6,
                                mixer_intent::SetMode{MixerMode::Applications});
  // Matches the refusal in apply_mixer_intent. The source tab stays enabled, so the user can still
  // leave the applications mode when it is unavailable.
  tab_apps.enabled = !in.unavailable.has_value();
  out.push_back(std::move(tab_apps));
  out.push_back(mw_button("tab-source", mw_at(t + 32, Hh + 16, t, 24), std::string(texts::kTabSource), std::nullopt,
                       apps ? 0x262A32 : 0xADC6FF, apps ? 0xC2C6D6 : 0x002E6A,
                       mixer_intent::SetMode{MixerMode::Source}));

  // Beside the tabs the row starts right of their strip (it ends at 407).
  const float x0 = g.compact ? 24 : std::max(W - 416, 415.0f);
  // In the compact layout the row drops below the tabs, which end at Hh + 44, with a gap of 8.
  const float y0 = g.compact ? Hh + 52 : Hh + 12;
  // The row gives up width rather than cross the right margin: a window of 896 starts it at 480
  // with the full 392, while one of 800 starts it at 415 and leaves 361.
  const float c = g.compact ? W - 48 : std::min(392.0f, W - 24 - x0);
  out.push_back(mw_fill("master-row", mw_at(x0, y0, c, 49), 4, 0xF9FAFB, 0x22252A));
  out.push_back(mw_button("master-mute", mw_at(x0 + 6, y0 + 8, 28, 32),
                       std::string(config.muted ? texts::kUnmuteTransmission : texts::kMuteTransmission),
                       config.muted ? "volume_off" : "volume_up", 0x1C2027, 0xADC6FF, mixer_intent::ToggleMasterMute{}));
  out.push_back(mw_label("master-percent", mw_at(x0 + 38, y0 + 8, 85, 32),
                      fmt::format(fmt::runtime(texts::kMasterPercent), config.volume), 12, 0xADC6FF, true));
  // The extra 88 makes room for the meter, which narrow windows do not have. With a row of 392 the
  // slider is 154 wide and ends at 284, and the meter begins at 316.
  const float slider_w = g.narrow ? std::max(c - 150, 24.0f) : std::max(c - 150 - 88, 24.0f);
  out.push_back(mw_slider("master-volume", mw_at(x0 + 130, y0 + 9, slider_w, 30), std::string(texts::kMasterVolume), 0xADC6FF));
  if (!g.narrow) {
    const auto& level = in.status.mixer_status.level;
    // The 0.0f is never shown as a level, because without a level the meter is passed as inactive
    // and then ignores the number.
    out.push_back(mw_meter("master-meter", mw_at(x0 + c - 76, y0 + 9, 64, 27), level.has_value() && !config.muted,
                        level ? level->peak : 0.0f, !config.muted));
  }

  const float yb = Hh + Hc - 40;
  // Below 800 the filter and the three buttons no longer fit on one line, so the filter moves up
  // by 34 and the surround row, placed relative to it, moves along.
  const float yf = W >= 800 ? yb : yb - 34;
  out.push_back(mw_button("surround", mw_at(24, yf - 36, 170, 28),
                       std::string(config.surround ? texts::kSurroundOn : texts::kSurroundOff), std::nullopt,
                       config.surround ? 0xADC6FF : 0x262A32, config.surround ? 0x002E6A : 0xC2C6D6,
                       mixer_intent::ToggleSurround{}));
  {
    const session::SurroundRoute& route = in.status.mixer_status.surround_route;
    std::string text;
    std::uint32_t code = 0xADC6FF;
    using State = session::SurroundRoute::State;
    // What the session reports comes before what is configured: an active or failed route is shown
    // whatever the switch says. Only then does the text depend on surround being on, and a pending
    // notice replaces the waiting text.
    if (route.state == State::Active) {
      text = texts::kSurroundActive;
      code = 0xC2C6D6;
    } else if (route.state == State::Error) {
      text = route.text;
      code = 0xFFB3AD;
    } else if (config.surround) {
      text = in.surround_notice ? *in.surround_notice : std::string(texts::kSurroundWaiting);
      code = in.surround_notice ? 0xFFB3AD : 0x8C909F;
    } else {
      text = in.surround_notice ? fmt::format(fmt::runtime(texts::kSurroundNewNotice), *in.surround_notice)
                                : std::string(texts::kSurroundNew);
    }
    out.push_back(mw_label("surround-status", mw_at(204, yf - 36, W - 228, 28), std::move(text), 12, code));
  }
  MixerWidget field;
  field.name = "filter";
  field.kind = MixerWidgetKind::TextField;
  field.rect = mw_at(24, yf, W >= 800 ? W - 426 : W - 48, 28);
  field.text = texts::kFilterHint;
  out.push_back(std::move(field));

  const float bx = W >= 800 ? W - 394 : 24;
  // Three buttons and two gaps of 8 end at the right margin in both layouts: 3 * 118 + 16 = 370
  // from W - 394, or for a width of 452 three times 129.3 plus 16, which is 404 from 24.
  const float bw = W >= 800 ? 118 : (W - 64) / 3;
  MixerWidget clear = mw_button("clear-list", mw_at(bx, yb, bw, 28), std::string(texts::kClearList), std::nullopt, 0x1C2027,
                             0xC2C6D6, mixer_intent::ClearList{});
  clear.enabled = mixer_clear_enabled(config, state);
  out.push_back(std::move(clear));
  out.push_back(mw_button("reset-levels", mw_at(bx + bw + 8, yb, bw, 28), std::string(texts::kResetLevels), std::nullopt,
                       0x1C2027, 0xC2C6D6, mixer_intent::ResetLevels{}));
  // Sends the same intent as the mute button in the master row, so it flips the master flag and
  // leaves each application's own mute untouched.
  out.push_back(mw_button("mute-all", mw_at(bx + 2 * (bw + 8), yb, bw, 28),
                       std::string(config.muted ? texts::kUnmuteAll : texts::kMuteAll), std::nullopt, 0x1C2027,
                       0xFFB3AD, mixer_intent::ToggleMasterMute{}));

  // Takes what the bands leave, less 24 above and below: 741 - 72 - 153 - 80 - 48 = 388 in the
  // full layout. At the smallest height the rest would be 12, which is raised to 20.
  m.list = mw_at(24, Hh + Hc + 24, W - 48, std::max(H - Hh - Hc - Hf - 48, 20.0f));
  // Marks only the area; the rows in it come from mixer_list_model and mixer_row_model.
  MixerWidget list;
  list.name = "list";
  list.kind = MixerWidgetKind::List;
  list.rect = m.list;
  out.push_back(std::move(list));

  const float yr = H - Hf;
  out.push_back(mw_fill("footer", mw_at(0, yr, W, Hf), 8, 0xF9FAFB, 0x22252A));
  out.push_back(mw_glyph("footer-glyph", mw_at(24, yr + 17, 16, 16), "headphones"));
  out.push_back(mw_label("footer-note", mw_at(44, yr + 12, g.narrow ? W - 68 : W - 382, 24),
                      std::string(texts::kHeardUnchanged), 12, 0xC2C6D6));
  const bool transmitting = in.status.phase == session::SessionPhase::Transmitting;
  out.push_back(mw_label("footer-state", mw_at(24, yr + 38, g.narrow ? W - 48 : W - 360, 20),
                      std::string(transmitting ? texts::kAppliedLive : texts::kSavedAutomatically), 11, 0x8C909F,
                      true));
  const float fy = g.narrow ? yr + 64 : yr + 24;
  Rect restore = mw_at(W - 330, fy, 142, 32);
  Rect done = mw_at(W - 180, fy, 156, 32);
  if (W - 330 < 24) {  // too narrow for both at their widths: they share the row
    // At a width of 300 each button gets 122: the first spans 24 to 146 and the second 154 to 276,
    // which keeps the right margin of 24.
    const float half = (W - 48 - 8) / 2;
    restore = mw_at(24, fy, half, 32);
    done = mw_at(24 + half + 8, fy, half, 32);
  }
  out.push_back(mw_button("restore-defaults", restore, std::string(texts::kRestoreDefaults), std::nullopt, 0x262A32,
                       0xC2C6D6, mixer_intent::RestoreDefaults{}));
  out.push_back(mw_button("done", done, std::string(texts::kDone), std::nullopt, 0xADC6FF, 0x002E6A, mixer_intent::Close{}));
  return m;
}

// --- the application list

std::string mixer_filter_text(std::string_view filter) { return theme::lower_full(mixer_trim(filter)); }

// Matches on the path, which serves as the key of an application. The pointer leads into the given
// list and holds only as long as that list is unchanged; null means the application is not among
// those discovered.
const audio_mixer::AudioApp* mixer_live_app(const audio_mixer::AudioAppList& discovery, std::string_view key) {
  for (const audio_mixer::AudioApp& app : discovery.apps)
    if (app.path == key) return &app;
  return nullptr;
}

MixerListModel mixer_list_model(const settings::MixerConfig& config, const MixerWindowState& state,
                                const audio_mixer::AudioAppList& discovery,
                                const std::optional<std::string>& unavailable, const session::SessionStatus& status) {
  MixerListModel m;
  if (unavailable) m.errors.push_back(*unavailable);
  // A discovery error takes the place of the session's mixer error, so at most one of the two
  // follows the unavailable text.
  if (discovery.error) m.errors.push_back(*discovery.error);
  else if (status.mixer_status.error) m.errors.push_back(*status.mixer_status.error);
  // Leaves after the errors are collected, so they show in source mode too, while rows, counts and
  // the empty text keep their initial values.
  if (config.mode == MixerMode::Source) {
    m.source_mode = true;
    return m;
  }
  m.none_selected = mw_selected_count(config) == 0;
  m.hidden_count = state.hidden.size();
  const std::string filter = mixer_filter_text(state.filter);
  for (const std::string& key : state.listed) {
    const auto it = config.applications.find(key);
    // A key can be listed without a configuration entry; it has nothing to show and is passed
    // over.
    if (it == config.applications.end()) continue;
    // The name is tried first, in lower case like the filter. If it does not match, the process
    // ids of a running application are searched as text, so "42" finds process 1420.
    if (!filter.empty() && theme::lower_full(it->second.name).find(filter) == std::string::npos) {
      const audio_mixer::AudioApp* live = mixer_live_app(discovery, key);
      const bool by_pid = live && std::any_of(live->processes.begin(), live->processes.end(), [&](const auto& p) {
                            return std::to_string(p.pid).find(filter) != std::string::npos;
                          });
      if (!by_pid) continue;
    }
    m.rows.push_back(key);
  }
  // Gives the nearest reason for an empty list: a filter that matches nothing comes before hidden
  // applications, and those before the general hint.
  if (m.rows.empty()) {
    m.empty_text = std::string(!filter.empty()       ? texts::kNoFilterMatch
                               : !state.hidden.empty() ? texts::kHiddenReturn
                                                       : texts::kAppsAppear);
  }
  return m;
}

// Lays out one application row for the width w. `live` may be null for an application that
// discovery does not report, in which case the level can still come from the session and the
// detail line says that there is no audio.
MixerRowModel mixer_row_model(const std::string& key, const settings::Application& app,
                              const audio_mixer::AudioApp* live, const session::SessionStatus& status,
                              bool master_muted, const MixerWindowState& state, float w) {
  MixerRowModel r;
  r.key = key;
  r.selected = app.selected;
  const bool wide = w >= 700;
  r.height = wide ? 48 : 84;
  const auto failure = status.mixer_status.input_failures.find(key);
  const std::optional<std::string> error =
      failure != status.mixer_status.input_failures.end() ? std::optional(failure->second) : std::nullopt;
  // Active means that the application's sound is meant to go out: selected, not failed, and muted
  // neither by itself nor by the master switch. The badge and the colours below follow from it.
  r.active = !error && app.selected && !app.muted && !master_muted;
  r.access_label = fmt::format(fmt::runtime(texts::kSendApp), app.name);
  if (const auto icon = state.icons.find(key); icon != state.icons.end()) r.icon = icon->second;
  // The level found by discovery is preferred. The session's input peak stands in for it, and the
  // level stays empty if neither exists, which turns the meter off.
  if (live && live->level_db) {
    r.level = live->level_db;
  } else {
    for (const session::MixerInput& input : status.mixer_status.inputs)
      if (input.key == key && input.level) r.level = input.level->peak;
  }
  const bool transmitting = status.phase == session::SessionPhase::Transmitting;
  // The order matters, since each case relies on the earlier ones having failed. A selected
  // application that is not active can only be muted by the time its test is reached, and the
  // master mute counts for that as well.
  r.badge = error                        ? texts::kBadgeError
            : r.active && live && transmitting ? texts::kBadgeTransmitting
            : r.active && live             ? texts::kBadgeSelected
            : r.active                     ? texts::kBadgeWaiting
            : app.selected                 ? texts::kBadgeMuted
                                           : texts::kBadgeOut;

  const float by = wide ? 10 : 52;
  const float bw = w < 430 ? 100 : 112;
  const float bx = w - 12 - bw;
  const bool meter_shown = w >= 430;
  // The texts end 8 before the meter when it shares their line.
  float tw = wide ? std::max(w - 464, 100.0f) + 32 : w - 108 + 32;
  // For a row 848 wide the badge starts at 724 and the meter at 434, so the texts, which start at
  // 56, are cut from 416 to 370 and end at 426.
  if (wide) tw = std::min(tw, bx - 290 - 8 - 56);
  auto& out = r.widgets;
  out.push_back(mw_fill("row-tile", mw_at(12, 8, 32, 32), 4, 0xFFFFFF, 0x15171B));
  if (!r.icon) out.push_back(mw_glyph("row-glyph", mw_at(20, 16, 16, 16), "graphic_eq"));
  out.push_back(mw_label("row-name", mw_at(56, 4, tw, 22), app.name, 14, 0xDFE2ED));
  std::string second;
  std::uint32_t second_code = 0x8C909F;
  if (error) {
    second = *error;
    second_code = 0xFFB3AD;
  } else if (live) {
    std::string pids;
    for (const auto& p : live->processes) pids += (pids.empty() ? "" : ", ") + std::to_string(p.pid);
    second = fmt::format(fmt::runtime(texts::kPids), pids);
  } else {
    second = texts::kNoAudioNow;
  }
  out.push_back(mw_label("row-detail", mw_at(56, 25, tw, 16), std::move(second), 12, second_code, true));
  out.push_back(mw_fill("row-badge", mw_at(bx, by, bw, 28), 2, 0, 0));
  // This fill takes its colour from the design code in `background`, so the theme colours passed
  // above are left at 0.
  out.back().coded = true;
  out.back().background = r.active ? 0x203C35 : 0x31353D;
  out.push_back(mw_label("row-badge-text", mw_at(bx + 8, by, bw - 16, 28), r.badge, 12, r.active ? 0x4EDEA3 : 0x8C909F));
  if (meter_shown) out.push_back(mw_meter("row-meter", mw_at(bx - 290, by - 1, 88, 27), r.level.has_value(), r.level.value_or(0), true));

  // Controls: inside the row's 12-px margin; when they would reach the badge the percent goes and the
  // slider takes what is left.
  const float x = std::max(bx - 190, 12.0f);
  // Controls at their usual place just fit: for a width of 848, x is 534 and 534 + 180 equals 714,
  // the limit. For 300, x is held at 12 while the badge starts at 188, so the percent goes and the
  // slider gets 188 - 8 - 46 = 134.
  const bool percent_fits = x + 180 <= bx - 10;
  MixerWidget mute = mw_button("row-mute", mw_at(x, by - 3, 28, 32), std::string(app.muted ? texts::kUnmuteApp : texts::kMuteApp),
                            app.muted ? "volume_off" : "volume_up", app.selected ? 0x1C2027 : 0x262A32, 0xC2C6D6,
                            mixer_intent::ToggleAppMute{key});
  // An application that is not selected sends nothing, so its mute and volume are shown but cannot
  // be used.
  mute.enabled = app.selected;
  out.push_back(std::move(mute));
  const float slider_w = percent_fits ? 100 : std::max(bx - 8 - (x + 34), 24.0f);
  MixerWidget volume = mw_slider("row-volume", mw_at(x + 34, by - 2, slider_w, 30), std::string(texts::kAppVolume),
                              r.active ? 0x4EDEA3 : 0x8C909F);
  volume.enabled = app.selected;
  out.push_back(std::move(volume));
  if (percent_fits)
    out.push_back(mw_label("row-percent", mw_at(x + 142, by, 38, 28), fmt::format(fmt::runtime(texts::kAppPercent), app.volume),
                        12, 0xDFE2ED, true));
  return r;
}

// Removes the hidden keys from the list in place and keeps the order of the rest; the hidden set
// itself is not changed.
void drop_hidden_keys(std::vector<std::string>& listed, const std::set<std::string>& hidden) {
  std::erase_if(listed, [&](const std::string& key) { return hidden.contains(key); });
}

// Carries out one intent on the configuration or the window state. The result does not say whether
// the configuration changed: ResetLevels rewrites volumes and still returns false, so a caller
// must not use it as a general sign of change.
bool apply_mixer_intent(settings::MixerConfig& config, MixerWindowState& state, const MixerIntent& intent,
                        bool unavailable) {
  using namespace mixer_intent;
  return std::visit(
      [&](const auto& i) -> bool {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, Close>) {
          state.open = false;
          return false;
        } else if constexpr (std::is_same_v<T, SetMode>) {
          // Checked here as well as on the tab, so the mode cannot be entered by an intent from
          // elsewhere while it is unavailable.
          if (i.mode == MixerMode::Applications && unavailable) return false;
          config.mode = i.mode;
          return true;
        } else if constexpr (std::is_same_v<T, ToggleMasterMute>) {
          config.muted = !config.muted;
          return true;
        } else if constexpr (std::is_same_v<T, ToggleSurround>) {
          config.surround = !config.surround;
          return true;
        } else if constexpr (std::is_same_v<T, ClearList>) {
          // Hides the listed applications that have no last-heard entry; the others stay. The keys
          // must enter the hidden set first, because the next step removes from the list whatever
          // that set contains.
          for (const std::string& key : state.listed)
            if (!state.last_heard.contains(key)) state.hidden.insert(key);
          drop_hidden_keys(state.listed, state.hidden);
          return false;
        } else if constexpr (std::is_same_v<T, ResetLevels>) {
          config.volume = 100;
          // Covers every configured application, including those that are hidden or filtered out
          // of view.
          for (auto& [key, app] : config.applications) app.volume = 100;
          return false;
        } else if constexpr (std::is_same_v<T, RestoreDefaults>) {
          // Resets volumes and mutes only: the mode, surround and the selection of applications
          // stay as the user set them.
          config.volume = 100;
          config.muted = false;
          for (auto& [key, app] : config.applications) {
            app.volume = 100;
            app.muted = false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, ShowAll>) {
          // Empties the hidden set without putting the keys back into the list, which has to be
          // filled elsewhere.
          state.hidden.clear();
          return false;
        } else if constexpr (std::is_same_v<T, ToggleSelected>) {
          const auto it = config.applications.find(i.key);
          // Uses find rather than operator[], so an intent for an application that is gone does
          // not create an empty entry.
          if (it == config.applications.end()) return false;
          it->second.selected = !it->second.selected;
          return true;
        } else {
          // Stops the build when a new intent is added without a branch of its own, instead of
          // letting it toggle a mute.
          static_assert(std::is_same_v<T, ToggleAppMute>);
          const auto it = config.applications.find(i.key);
          if (it == config.applications.end()) return false;
          it->second.muted = !it->second.muted;
          return true;
        }
      },
      intent);
}

}  // namespace tavimo::ui::transmit
