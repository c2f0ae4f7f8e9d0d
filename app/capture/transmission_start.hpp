#pragma once
// The decisions of a transmission start taken before anything is built: the refusals, the encoder, the
// ladder and its rids, the light layer, and the session lines they give.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/capture/layer_ladder.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_request.hpp"
#include "protocol/records.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::capture {

struct StartConditions {
  bool connected = false;  // to the room server
  bool sfu = false;        // the room offers a media server
  ElementLookup lookup = registry_has_element;
  WindowSize window_size;  // none: a window has no size
};

struct StartPlan {
  EncoderChoice encoder;
  bool layers_allowed = false;
  std::optional<Size> source;
  std::vector<protocol::Layer> ladder;  // at most four layers
  std::vector<rtc::Rid> rids;           // with two or more layers
  std::optional<LightLayerPlan> light;
  std::vector<std::string> lines;       // posted before the pipeline starts
  std::optional<std::string> layer_notice;  // why layers were allowed but only one goes out
};

std::expected<StartPlan, session::SessionError> plan_transmission(const session::TransmitRequest& request,
                                                                  const StartConditions& conditions);

// The captured size of a target: a monitor's, a window's current one, a camera mode's.
std::optional<Size> source_size(const session::CaptureTarget& target, const WindowSize& window_size);

// "transmitindo VP9 com vp9enc (software) e áudio Opus".
std::string transmitting_line(const EncoderChoice& encoder, bool audio);
// "camadas: 1080p 6.0 Mb/s · 720p 3.0 Mb/s, 60 fps"; none with fewer than two layers.
std::optional<std::string> layers_line(const std::vector<protocol::Layer>& ladder, std::uint32_t fps);

}  // namespace tavimo::capture
