#pragma once
// The simulcast ladder of a transmission (rid = the layer's height in decimal, top layer first, at most
// four) and the light relay layer served to viewers behind a TURN relay.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/session/transmit_request.hpp"
#include "app/settings/preset.hpp"
#include "protocol/records.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::capture {

using Size = std::pair<std::uint32_t, std::uint32_t>;  // width, height

inline constexpr std::size_t kMaxLadderLayers = 4;
inline constexpr std::uint64_t kLightLayerIndex = 4;

// Which stream of a transmission a packet, statistic or keyframe request belongs to.
struct LayerKind {
  enum class Kind : std::uint8_t { Ladder, Light };
  Kind kind = Kind::Ladder;
  std::uint32_t index = 0;  // with Ladder

  bool operator==(const LayerKind&) const = default;
};
// "Ladder(2)" or "Light".
std::string layer_kind_text(const LayerKind& kind);

struct LightLayerPlan {
  EncoderChoice encoder;
  settings::VideoCodec codec = settings::VideoCodec::H264;
  std::uint32_t fps = 30;
  std::uint32_t kbps = 2000;
  bool scaled = false;  // width and height are known
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Size> source;  // the captured size at start, unrounded

  bool operator==(const LightLayerPlan&) const = default;
};

// A window's current size by its id; none when it is gone.
using WindowSize = std::function<std::optional<Size>(std::uint32_t window_id)>;

std::vector<protocol::Layer> build_layer_ladder(const settings::Preset& preset, std::uint32_t source_width,
                                                std::uint32_t source_height);
std::vector<rtc::Rid> layer_rid_ids(const std::vector<protocol::Layer>& layers);
// The ladder rescaled to a new source size, or "Topologia de captura vazia" / "Topologia de captura inválida".
std::expected<std::vector<protocol::Layer>, std::string> validate_capture_topology(
    const std::vector<protocol::Layer>& layers, std::uint32_t width, std::uint32_t height,
    const settings::Preset& preset);

// The light layer for an encoder as chosen: at most 720 lines and 30 fps, 2000 kbps.
LightLayerPlan light_layer_plan(const EncoderChoice& encoder, const session::CaptureTarget& target,
                                const settings::Preset& preset, const WindowSize& window_size);
// The light layer of a transmission whose main encoder is `main`: an H.264 transmission prefers a hardware
// H.265 encoder for it.
LightLayerPlan plan_light_layer(const EncoderChoice& main, const session::CaptureTarget& target,
                                const settings::Preset& preset, const WindowSize& window_size,
                                const ElementLookup& lookup = registry_has_element);

}  // namespace tavimo::capture
