#pragma once
// The picture rows of the transmit page: resolution, frame rate and codec options, their hints and the
// HDR rule, as functions of the working copy.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/ui/transmit_working_copy.hpp"

namespace tavimo::ui::transmit {

struct ResolutionOption {
  std::string_view text;
  std::optional<std::uint32_t> height;
};
const std::vector<ResolutionOption>& resolution_options();
// "1080p", or "Original" without a limit.
std::string resolution_text(const std::optional<std::uint32_t>& height);

struct FrameRateOption {
  std::uint32_t fps = 0;
  std::string_view text;

  bool operator==(const FrameRateOption&) const = default;
};

// The target monitor's refresh rate, asked through `lookup` only when the monitor index changes; none for
// other targets.
using RefreshLookup = std::function<std::optional<std::uint32_t>(const session::CaptureTarget&)>;
std::optional<std::uint32_t> cached_refresh_hz(app::TransmitDialog& dialog, const RefreshLookup& lookup);

std::vector<FrameRateOption> frame_rate_options(settings::TransmitMode mode, bool experimental_120fps,
                                                std::optional<std::uint32_t> monitor_hz);
// Buttons when at most three options hold the value, else the combo.
bool frame_rate_buttons(const std::vector<FrameRateOption>& options, std::uint32_t fps);

// "Acelerado por hardware · nvh265enc · 10 bits".
std::string codec_hover_text(const capture::EncoderChoice& encoder, const std::set<std::string, std::less<>>& p010);
std::string codec_hint(settings::VideoCodec codec, settings::ColorPolicy color,
                       const std::vector<capture::EncoderChoice>& encoders);
// Not for H.264; else an encoder of the codec takes P010.
bool hdr_allowed(settings::VideoCodec codec, const std::vector<capture::EncoderChoice>& encoders,
                 const std::set<std::string, std::less<>>& p010);

// What HDR gives for the target: empty without one, SDR for windows and cameras, else the monitor's state
// (looked up through `lookup` only when the target's position changes).
using MonitorLookup = std::function<std::optional<capture::MonitorInfo>(std::int32_t x, std::int32_t y)>;
std::string hdr_source_note(app::TransmitDialog& dialog, const MonitorLookup& lookup);

}  // namespace tavimo::ui::transmit
