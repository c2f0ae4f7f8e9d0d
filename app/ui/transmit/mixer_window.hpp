#pragma once
// The audio mixer window as plain models: the geometry of its bands, the widgets at their exact
// rectangles (texts, colours and flags), the application list's rows, and the intents that edit the
// mixer configuration and the window state. mixer_window_view.cpp draws the models and runs the intents.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings/preset.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/textures.hpp"
#include "core/clock.hpp"

namespace tavimo::audio_mixer {
struct AudioApp;
struct AudioAppList;
}  // namespace tavimo::audio_mixer
namespace tavimo::session {
struct SessionStatus;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

// The window's state, lent by its host: `listed`, `last_heard` and `hidden` are the application order's
// own fields (one state), the rest the host's.
struct MixerWindowState {
  bool& open;
  std::string& filter;
  std::vector<std::string>& listed;
  std::map<std::string, core::Instant>& last_heard;
  std::set<std::string>& hidden;
  const std::map<std::string, TextureId>& icons;
};

// The read-only inputs of one frame.
struct MixerFrameInputs {
  const audio_mixer::AudioAppList& discovery;
  std::optional<std::string> unavailable;       // the mixer's unavailability text
  const session::SessionStatus& status;
  std::optional<std::string> surround_notice;
  Vec2 screen;                                   // the screen rectangle's size
  float desired_height = 0;
};

struct MixerGeometry {
  float w = 0;
  float h = 0;
  bool narrow = false;
  bool compact = false;
  float header = 0;    // Hh
  float controls = 0;  // Hc
  float footer = 0;    // Hf
};
MixerGeometry mixer_geometry(Vec2 screen, float desired_height);

// The desired height the host passes: the screen height minus 48, within 260..741.
float mixer_desired_height(float screen_height);

enum class MixerWidgetKind : std::uint8_t { Fill, Label, Button, Slider, Meter, TextField, Glyph, List };

// What a click does.
namespace mixer_intent {
struct Close {};
struct SetMode {
  settings::MixerMode mode;
};
struct ToggleMasterMute {};
struct ToggleSurround {};
struct ClearList {};
struct ResetLevels {};
struct RestoreDefaults {};
struct ShowAll {};
struct ToggleSelected {
  std::string key;
};
struct ToggleAppMute {
  std::string key;
};
}  // namespace mixer_intent
using MixerIntent =
    std::variant<mixer_intent::Close, mixer_intent::SetMode, mixer_intent::ToggleMasterMute,
                 mixer_intent::ToggleSurround, mixer_intent::ClearList, mixer_intent::ResetLevels,
                 mixer_intent::RestoreDefaults, mixer_intent::ShowAll, mixer_intent::ToggleSelected,
                 mixer_intent::ToggleAppMute>;

struct MixerWidget {
  std::string name;
  MixerWidgetKind kind = MixerWidgetKind::Label;
  Rect rect;
  std::string text;  // a label's text, a button's label (its access name), a slider's label
  std::optional<std::string> glyph;
  std::uint32_t background = 0;  // design codes
  std::uint32_t foreground = 0;
  float size = 12;
  bool monospace = false;
  bool enabled = true;
  // Fills: the fixed colours per theme and the rounding.
  Color32 light;
  Color32 dark;
  float rounding = 0;
  bool coded = false;  // a fill in the design code `background` instead
  // Meters.
  bool active = false;
  float level = 0;
  bool live = false;
  std::optional<MixerIntent> intent;  // buttons
};

struct MixerWindowModel {
  MixerGeometry geometry;
  std::vector<MixerWidget> widgets;  // in drawing order
  Rect list;                         // the application list's rect

  const MixerWidget* find(std::string_view name) const;
};

// The mode badge's text, naming this platform's audio layer.
std::string mixer_mode_badge(const settings::MixerConfig& config);

MixerWindowModel mixer_window_model(const settings::MixerConfig& config, const MixerWindowState& state,
                                    const MixerFrameInputs& in);

// --- the application list
struct MixerListModel {
  std::vector<std::string> errors;  // unavailability, then the discovery's or the mixer's error
  bool source_mode = false;         // the Source texts and nothing else
  bool none_selected = false;
  std::size_t hidden_count = 0;     // the notice with "Mostrar todos" when above 0
  std::vector<std::string> rows;    // keys, in listed order
  std::optional<std::string> empty_text;
};
// The filter as applied: trimmed, lower-cased.
std::string mixer_filter_text(std::string_view filter);
MixerListModel mixer_list_model(const settings::MixerConfig& config, const MixerWindowState& state,
                                const audio_mixer::AudioAppList& discovery,
                                const std::optional<std::string>& unavailable, const session::SessionStatus& status);

struct MixerRowModel {
  std::string key;
  float height = 48;
  bool active = false;
  bool selected = false;
  std::string access_label;  // "Enviar {}"
  std::optional<TextureId> icon;
  std::optional<float> level;
  std::string badge;
  std::vector<MixerWidget> widgets;  // offsets from the row's top-left corner
};
// `listed_app`: the live application of the key, if any; `w`: the row's width.
MixerRowModel mixer_row_model(const std::string& key, const settings::Application& app,
                              const audio_mixer::AudioApp* live, const session::SessionStatus& status,
                              bool master_muted, const MixerWindowState& state, float w);
const audio_mixer::AudioApp* mixer_live_app(const audio_mixer::AudioAppList& discovery, std::string_view key);

// Removes from `listed` every key found in `hidden`, keeping the order of the others.
void drop_hidden_keys(std::vector<std::string>& listed, const std::set<std::string>& hidden);
// "Limpar lista" may run: Applications mode, a non-empty list, and some listed key never heard.
bool mixer_clear_enabled(const settings::MixerConfig& config, const MixerWindowState& state);

// Applies one intent; returns whether the change goes to the session at once (send_now). A mode change
// to Applications is ignored while the mixer is unavailable.
bool apply_mixer_intent(settings::MixerConfig& config, MixerWindowState& state, const MixerIntent& intent,
                        bool unavailable);

// One frame of the window inside the host's modal area; returns send_now.
bool draw_mixer_window(UiContext& ctx, MixerWindowState& state, settings::MixerConfig& config,
                       const MixerFrameInputs& in);

}  // namespace tavimo::ui::transmit
