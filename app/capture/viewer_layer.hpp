#pragma once
// Which layer of the transmission one direct viewer receives: the top ladder layer, a lower ladder
// layer or the light layer, from the viewer's height wish, whether its connection runs through a relay and
// whether its client can take the light layer. The packet writer makes the switch at the next keyframe.
//
// TransmitSide::select_viewer_layer(epoch, max_height) stores max_height on the DirectConnection, then
// calls select_viewer_layer(host, core, epoch, leg layers, the connection's link facts, pipeline) on the
// session thread. The session calls it when a direct connection first carries media (after setting the
// relayed flag) and for every direct_layer message of the own stream.
#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/layer_ladder.hpp"
#include "app/session/session_status.hpp"
#include "app/session/transmit_side.hpp"
#include "protocol/records.hpp"

namespace tavimo::capture {

inline constexpr std::string_view kDirectLayerVariable = "TAVIMO_TEST_DIRECT_LAYER";
inline constexpr std::uint32_t kRelayLayerHeight = 720;

session::ViewerLayer to_viewer_layer(const LayerKind& kind);
LayerKind to_layer_kind(const session::ViewerLayer& layer);

// The layer for viewers behind a relay: Light with a light layer, else the first ladder layer of exactly
// 720 lines below the top one; none otherwise.
std::optional<LayerKind> relay_layer(const std::vector<protocol::Layer>& ladder, bool has_light_layer);

// Whether a client version text is 0.8.1 or later: the text before the first "-" or "+", three
// dot-separated unsigned decimals (one leading "+" each allowed) within 64 bits.
bool version_switches_decoder(std::string_view version);

// The test switch: the variable is exactly "light" (read once per process through core/env).
bool direct_layer_test_switch();

// What the leg knows of its layers.
struct LegLayers {
  std::vector<protocol::Layer> ladder;   // top first
  std::vector<std::string> rids;         // empty below two layers
  std::optional<LightLayerPlan> light;
};

// What the session and the answer handling know of one direct connection.
struct ViewerLink {
  std::optional<bool> relayed;  // unknown until the connection first carried media
  std::optional<std::uint8_t> video_payload_type;
  std::optional<std::uint8_t> light_payload_type;
};

// The pure decision. `member` is the viewer's member entry when it is a known member.
struct ViewerLayerDecision {
  enum class Kind : std::uint8_t { Unchanged, Refused, Chosen };
  Kind kind = Kind::Unchanged;
  LayerKind target;
  std::string line;  // Refused and Chosen: the session line
};
ViewerLayerDecision choose_viewer_layer(const LegLayers& layers, const ViewerLink& link,
                                        std::optional<std::uint32_t> max_height, const LayerKind& wanted,
                                        const std::optional<session::MemberStatus>& member,
                                        std::string_view member_label, bool test_switch);

// The refusal text of the light checks, or none when the viewer can take the light layer.
std::optional<std::string> light_refusal(const ViewerLink& link, settings::VideoCodec light_codec,
                                         const std::optional<session::MemberStatus>& member);

// Decides for the connection with `epoch` (nothing when there is none), records the wanted layer, asks
// that layer's encoder for a keyframe and posts the line. Member fields are read from the host's status.
void select_viewer_layer(session::TransmitHost& host, session::TransmissionCore& core, std::uint64_t epoch,
                         const LegLayers& layers, const ViewerLink& link, GstElement* pipeline);

}  // namespace tavimo::capture
