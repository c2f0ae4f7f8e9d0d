#pragma once
// The launch text of a transmission's publish pipeline (pure text, nothing is created here): capture
// source, frame-rate and size caps, the optional compositor with a camera on top, one encoder chain per
// stream and the RTP app sinks "rtp", "rtp_<rid>" and "rtp_light".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/element_profile.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/capture/layer_ladder.hpp"
#include "app/capture/monitor_query.hpp"
#include "app/session/transmit_request.hpp"
#include "app/settings/camera_overlay.hpp"
#include "app/settings/preset.hpp"
#include "protocol/records.hpp"

namespace tavimo::capture {

// The camera picture inside the transmitted frame, in pixels.
struct OverlayPlacement {
  settings::CameraOverlay camera;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const OverlayPlacement&) const = default;
};

struct PublishInputs {
  session::CaptureTarget target;
  settings::Preset preset;
  EncoderChoice encoder;
  std::uint8_t video_payload_type = 96;
  std::uint8_t audio_payload_type = 111;
  std::optional<Size> source_size;          // none for a monitor and for a gone window
  std::vector<protocol::Layer> layers;      // a ladder only with two or more
  std::optional<OverlayPlacement> overlay;
  bool hdr = false;                         // the main stream goes out as 10-bit PQ
  std::optional<LightLayerPlan> light;
};

// The text for the target as it is now: a monitor takes its enumeration index and geometry from the monitor
// found at its desktop position; none when that monitor is gone (the start refuses it).
std::optional<std::string> publish_description_for_target(const ElementProfile& profile, const PublishInputs& in,
                                                          const MonitorAt& monitors);
std::string build_publish_description(const ElementProfile& profile, const PublishInputs& in, bool own_capture);

std::string light_layer_branch(const ElementProfile& profile, const settings::Preset& preset,
                               const LightLayerPlan& plan, std::string_view tee, std::uint32_t source_fps,
                               std::uint8_t payload_type);
std::string ladder_branches(const ElementProfile& profile, const std::vector<protocol::Layer>& layers,
                            const settings::Preset& preset, const EncoderChoice& encoder, std::uint32_t gop,
                            std::uint8_t payload_type, bool hdr);

// Whether the program's own screen capture feeds the pipeline instead of the capture element.
bool uses_own_capture(const session::CaptureTarget& target, const settings::Preset& preset,
                      const MonitorAt& monitors);

}  // namespace tavimo::capture
