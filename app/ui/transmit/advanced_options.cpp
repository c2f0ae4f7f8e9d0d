#include "app/ui/transmit/advanced_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/float_text.hpp"

namespace tavimo::ui::transmit {

std::string advanced_header(const settings::Preset& preset) {
  return fmt::format("Opções avançadas · {} Mb/s · {}", core::float_text(bitrate_mbps(preset.kbps)),
                     preset.color == settings::ColorPolicy::PreserveHdr ? "HDR" : "SDR");
}

float bitrate_mbps(std::uint32_t kbps) { return static_cast<float>(kbps) / 1000.0f; }

std::uint32_t bitrate_kbps(float mbps) {
  const double k = std::round(static_cast<double>(mbps) * 1000.0);
  if (!(k > 0)) return 0;  // negative or NaN
  if (k >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(k);
}

void set_remote_control(settings::Preset& preset, bool on, const std::vector<capture::EncoderChoice>& encoders) {
  const auto mode = on ? settings::TransmitMode::RemoteControl : settings::TransmitMode::Share;
  if (preset.mode == mode) return;
  preset.mode = mode;
  if (on) {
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
  auto it = std::ranges::find_if(encoders, [&](const capture::EncoderChoice& e) { return e.codec == codec; });
  if (it == encoders.end()) return std::nullopt;
  return EncoderLine{fmt::format("Codificador por {} · até {} bits", it->hardware ? "hardware" : "software",
                                 p010.contains(it->factory) ? 10 : 8),
                     std::string(it->factory)};
}

}  // namespace tavimo::ui::transmit
