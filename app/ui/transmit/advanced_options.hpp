#pragma once
// The advanced options' texts and rules: the section header, the bitrate value, the remote-control
// switch's side effects and the encoder line.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/session/transmit_request.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::ui::transmit {

// "Opções avançadas · 6 Mb/s · SDR".
std::string advanced_header(const settings::Preset& preset);
// The field's Mb/s, and back to kbit/s: round(m × 1000) saturated (negative → 0).
float bitrate_mbps(std::uint32_t kbps);
std::uint32_t bitrate_kbps(float mbps);
// What the field stores for a typed value: held within 1…100 Mb/s first.
std::uint32_t bitrate_field_kbps(float typed);
// On: at least 20 Mb/s and AV1 when an AV1 encoder exists, else H.264. Off: at most 120 fps.
void set_remote_control(settings::Preset& preset, bool on, const std::vector<capture::EncoderChoice>& encoders);

struct EncoderLine {
  std::string text;     // "Codificador por hardware · até 10 bits"
  std::string factory;  // its hover text
};
std::optional<EncoderLine> encoder_line(settings::VideoCodec codec, const std::vector<capture::EncoderChoice>& encoders,
                                        const std::set<std::string, std::less<>>& p010);

// What "Múltiplas qualidades" will send: one layer, no hardware encoder, size unknown until the start, or the
// ladder's labels with the frame rate. `window_size` asks a window's size (none when it cannot tell).
using LadderWindowSize = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::uint32_t id)>;
std::string quality_ladder_text(const settings::Preset& preset, const std::optional<session::CaptureTarget>& target,
                                const std::vector<capture::EncoderChoice>& encoders, const LadderWindowSize& window_size);

}  // namespace tavimo::ui::transmit
