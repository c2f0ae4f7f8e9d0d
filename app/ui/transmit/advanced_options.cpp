/*
 * Turns a transmit preset into the texts of the advanced section and applies the rules that tie
 * its fields together. Bitrates pass between the stored kbit/s and the Mb/s shown in the field,
 * with odd typed values caught on the way back. The encoder texts search the list of available
 * encoders, and the ladder text repeats on a copy of the preset the adjustments for each kind of
 * source before asking for the layers. No state is kept here: set_remote_control writes to the
 * preset it is given, the rest return values.
 */
#include "app/ui/transmit/advanced_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/capture/layer_ladder.hpp"
#include "app/capture/transmit_leg.hpp"
#include "app/ui/transmit/texts.hpp"
#include "core/float_text.hpp"

namespace tavimo::ui::transmit {

std::string advanced_header(const settings::Preset& preset) {
  return fmt::format(fmt::runtime(texts::kAdvancedHeader), core::float_text(bitrate_mbps(preset.kbps)),
                     preset.color == settings::ColorPolicy::PreserveHdr ? "HDR" : "SDR");
}

float bitrate_mbps(std::uint32_t kbps) { return static_cast<float>(kbps) / 1000.0f; }

// Rounds in double, so 6.5 gives 6500 and 0.0004 gives 0. The range checks come before the cast
// because converting an out-of-range or NaN double to an integer is undefined in C++.
std::uint32_t bitrate_kbps(float mbps) {
  const double k = std::round(static_cast<double>(mbps) * 1000.0);
  if (!(k > 0)) return 0;  // negative or NaN
  if (k >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(k);
}

std::uint32_t bitrate_field_kbps(float typed) {
  // NaN compares false with both bounds, so clamp would let it through and bitrate_kbps would
  // store 0. As 1 it gives 1000; a typed 250 is held to 100 and gives 100000.
  if (std::isnan(typed)) typed = 1;
  return bitrate_kbps(std::clamp(typed, 1.0f, 100.0f));
}

void set_remote_control(settings::Preset& preset, bool on, const std::vector<capture::EncoderChoice>& encoders) {
  const auto mode = on ? settings::TransmitMode::RemoteControl : settings::TransmitMode::Share;
  // Setting the mode it already has changes nothing, so a bitrate, codec or frame rate picked
  // after the switch is kept.
  if (preset.mode == mode) return;
  preset.mode = mode;
  if (on) {
    // A floor, not a fixed value: 6000 rises to 20000 while 50000 stays. Switching off later does
    // not bring the old bitrate or codec back.
    preset.kbps = std::max(preset.kbps, 20000u);
    const bool av1 = std::ranges::any_of(encoders, [](const capture::EncoderChoice& e) {
      return e.codec == settings::VideoCodec::Av1;
    });
    preset.codec = av1 ? settings::VideoCodec::Av1 : settings::VideoCodec::H264;
  } else {
    preset.fps = std::min(preset.fps, 120u);
  }
}

std::optional<EncoderLine> encoder_line(settings::VideoCodec codec, const std::vector<capture::EncoderChoice>& encoders,
                                        const std::set<std::string, std::less<>>& p010) {
  // The first entry with this codec wins, so the order of `encoders` decides which factory is
  // described. The bit depth is 10 when that factory is in `p010`, otherwise 8.
  auto it = std::ranges::find_if(encoders, [&](const capture::EncoderChoice& e) { return e.codec == codec; });
  if (it == encoders.end()) return std::nullopt;
  return EncoderLine{fmt::format("Codificador por {} · até {} bits", it->hardware ? "hardware" : "software",
                                 p010.contains(it->factory) ? 10 : 8),
                     std::string(it->factory)};
}

std::string quality_ladder_text(const settings::Preset& preset, const std::optional<session::CaptureTarget>& target,
                                const std::vector<capture::EncoderChoice>& encoders, const LadderWindowSize& window_size) {
  if (!preset.layers) return "Uma camada só: quem assiste recebe a resolução configurada.";
  if (std::ranges::none_of(encoders, [&](const capture::EncoderChoice& e) { return e.codec == preset.codec && e.hardware; }))
    return "Camadas exigem codificador de hardware: será enviada uma camada só.";
  constexpr std::string_view unknown = "A escada é definida ao iniciar, pelo tamanho da fonte.";
  if (!target) return std::string(unknown);
  // The changes below go to a copy, because the text must not alter the user's preset.
  settings::Preset adjusted = preset;
  std::uint32_t w = 0, h = 0;
  if (const auto* m = std::get_if<session::MonitorTarget>(&*target)) {
    w = m->width;
    h = m->height;
  } else if (const auto* win = std::get_if<session::WindowTarget>(&*target)) {
    // An empty `window_size` function would throw when called, so it counts as a size that cannot
    // be told.
    auto size = window_size ? window_size(win->id) : std::nullopt;
    if (!size) return std::string(unknown);
    std::tie(w, h) = *size;
    adjusted.color = settings::ColorPolicy::Sdr;  // HDR only for monitors
  } else {
    const auto& cam = std::get<session::CameraTarget>(*target);
    w = cam.device.mode.width;
    h = cam.device.mode.height;
    // Without the preset's height the ladder is built from the size of the camera's own mode.
    adjusted.height.reset();
    adjusted.color = settings::ColorPolicy::Sdr;
  }
  const auto ladder = capture::build_layer_ladder(adjusted, w, h);
  if (ladder.size() <= 1) return "Fonte pequena demais para camadas: será enviada uma camada só.";
  std::string labels;
  for (const auto& layer : ladder) {
    if (!labels.empty()) labels += " · ";
    labels += capture::layer_label(layer);
  }
  return fmt::format("{}, {} fps", labels, preset.fps);
}

}  // namespace tavimo::ui::transmit
