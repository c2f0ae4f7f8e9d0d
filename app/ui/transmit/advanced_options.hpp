#pragma once
// The advanced options' texts and rules: the section header, the bitrate value, the remote-control
// switch's side effects and the encoder line.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::ui::transmit {

// "Opções avançadas · 6 Mb/s · SDR".
std::string advanced_header(const settings::Preset& preset);
// The field's Mb/s, and back to kbit/s: round(m × 1000) saturated (negative → 0).
float bitrate_mbps(std::uint32_t kbps);
std::uint32_t bitrate_kbps(float mbps);
// On: at least 20 Mb/s and AV1 when an AV1 encoder exists, else H.264. Off: at most 120 fps.
void set_remote_control(settings::Preset& preset, bool on, const std::vector<capture::EncoderChoice>& encoders);

struct EncoderLine {
  std::string text;     // "Codificador por hardware · até 10 bits"
  std::string factory;  // its hover text
};
std::optional<EncoderLine> encoder_line(settings::VideoCodec codec, const std::vector<capture::EncoderChoice>& encoders,
                                        const std::set<std::string, std::less<>>& p010);

}  // namespace tavimo::ui::transmit
