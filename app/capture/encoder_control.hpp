#pragma once
// How a running transmission steers its encoders: bandwidth estimates into encoder rates, keyframe
// requests, and control messages written to controllers.
//
// TransmitSide calls, on the session thread:
// - clamp_egress_bitrate(leg.bandwidth, leg.encoders, single_viewer_layer(core), bps, pipeline) for an
//   accepted estimate (leg_events does this itself), with the preset rate x 1000 when a second direct
//   viewer connects, and with bandwidth.kbps x 1000 after a rebuilt pipeline (clear `limited` first);
// - request_keyframe / request_layer_keyframe with the running pipeline (null: nothing happens);
// - send_to_controller with its TransmitPeers over the TransmissionCore (TransmitSide::send_to_controller
//   passes the controller and the channel: kControlLossyChannel when `lossy`).
#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/layer_ladder.hpp"
#include "client/peer/peer_error.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::capture {

class TransmitPeers;

// The encoder(s) a bandwidth estimate is aimed at: every ladder encoder, or one layer's.
struct BandwidthTarget {
  enum class Kind : std::uint8_t { Top, Ladder, Light };
  Kind kind = Kind::Top;
  std::uint32_t index = 0;  // with Ladder

  static BandwidthTarget top() { return {}; }
  static BandwidthTarget of(const LayerKind& layer) {
    return layer.kind == LayerKind::Kind::Light ? BandwidthTarget{Kind::Light, 0} : BandwidthTarget{Kind::Ladder, layer.index};
  }
  bool operator==(const BandwidthTarget&) const = default;
};

// Held by the leg; starts as Top, not limited.
struct BandwidthState {
  BandwidthTarget target;
  bool limited = false;
  std::uint32_t kbps = 0;
};

// What the encoder rules need of the leg: ladder (top first, configured rates), rids (empty below two
// layers), the light layer's rate and encoder, the main encoder's factory name and the preset's rate.
struct EncoderPlan {
  std::vector<protocol::Layer> ladder;
  std::vector<std::string> rids;
  std::optional<std::uint32_t> light_kbps;
  std::string light_encoder;
  std::string encoder_name;
  std::uint32_t preset_kbps = 0;

  // The preset's rate, at least 100 kbit/s.
  std::uint32_t preset_rate() const { return preset_kbps > 100 ? preset_kbps : 100; }
  // The configured rate of a target; Top, Ladder(0) and an index beyond the ladder take the preset's.
  std::uint32_t configured_rate(const BandwidthTarget& target) const;
};

struct EgressNote {
  bool limited = false;
  std::uint32_t kbps = 0;
  bool operator==(const EgressNote&) const = default;
};

// An estimate in bit/s rounded up to an integer: beyond 64 bits the maximum, negative (or NaN) 0.
std::uint64_t estimate_bits(double bits_per_second);

// Applies an estimate to the encoders. `single_viewer_layer` is the layer of the one direct viewer when
// there is exactly one, else none (the target is then Top). None: nothing changed.
std::optional<EgressNote> clamp_egress_bitrate(BandwidthState& state, const EncoderPlan& plan,
                                               std::optional<LayerKind> single_viewer_layer,
                                               std::uint64_t estimate_bps, GstElement* pipeline);

// Sets the target's encoders to `value` of `max` kbit/s, each scaled to its configured rate, then asks each
// for a keyframe. A value outside an encoder property's range is written at the nearest end of it.
void set_encoder_bitrate(GstElement* pipeline, const EncoderPlan& plan, const BandwidthTarget& target,
                         std::uint32_t value, std::uint32_t max);

// Element names.
std::string ladder_encoder_name(const std::vector<std::string>& rids, std::uint32_t index);
inline constexpr std::string_view kLightEncoderName = "enc_light";

// An upstream force-key-unit (all headers) to "enc_<rid>" when two or more rids exist and one is named,
// else (and when that element is missing) to the pipeline, which passes it to every encoder.
void request_keyframe(GstElement* pipeline, std::size_t rid_count, std::optional<std::string_view> rid);
// The same for one layer: "enc_light", "enc_<rid>" or "enc"; the pipeline when the element is missing.
void request_layer_keyframe(GstElement* pipeline, const std::vector<std::string>& rids, const LayerKind& layer);

// Writes a control message to a controller (none: every controller). With direct connections, on the
// chosen channel of each matching one (error only when some write failed and none wrote); otherwise
// relay-framed with the target's id (0 for none) on the media server's peer.
std::expected<bool, client::PeerError> send_to_controller(TransmitPeers& peers, std::optional<protocol::SessionId> target,
                                                          std::size_t channel, std::span<const std::uint8_t> message);

}  // namespace tavimo::capture
