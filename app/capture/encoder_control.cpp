/*
 * Turns bandwidth estimates into encoder bitrates, asks encoders for keyframes, and writes control
 * messages to controllers. An estimate enters through clamp_egress_bitrate, which limits it to the
 * target's configured rate, compares it with the BandwidthState passed in and calls
 * set_encoder_bitrate only when encoders need a new value. That function looks the target's
 * encoders up by name in the GStreamer pipeline and gives each its share. The state holds the last
 * applied target and rate, so each call builds on the one before it. Keyframe requests and control
 * messages leave that state alone.
 */
#include "app/capture/encoder_control.hpp"

#include <gst/video/video.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/capture/transmit_peers.hpp"
#include "protocol/control.hpp"

namespace tavimo::capture {
namespace {

constexpr std::uint32_t kMinKbps = 100;
// The largest signed 32-bit value, in bit/s.
constexpr std::uint64_t kMaxTargetBitrate = 2147483647;

// gst_bin_get_by_name also searches nested bins and returns a new reference, so the caller must
// unref a non-null result.
GstElement* element_by_name(GstElement* pipeline, const std::string& name) {
  if (pipeline == nullptr || !GST_IS_BIN(pipeline)) return nullptr;
  return gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
}

// With no running time given, the keyframe is wanted as soon as possible. gst_element_send_event
// takes ownership of the event, so a fresh one is made for each send and never unreffed here.
GstEvent* force_key_unit(bool all_headers) {
  return gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, all_headers ? TRUE : FALSE, 0);
}

// The named element, else the pipeline, takes the event.
void send_key_unit(GstElement* pipeline, std::optional<std::string> name) {
  if (pipeline == nullptr) return;
  GstElement* target = name ? element_by_name(pipeline, *name) : nullptr;
  if (target != nullptr) {
    gst_element_send_event(target, force_key_unit(true));
    gst_object_unref(target);
    return;
  }
  gst_element_send_event(pipeline, force_key_unit(true));
}

// Writes an integer property within its declared range; false when the property is missing or not an
// integer.
bool set_integer_in_range(GstElement* element, const char* name, std::uint64_t value) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  if (spec == nullptr) return false;
  const GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
  // g_object_set is variadic and reads the value by the property's type, so each branch must cast
  // to exactly that type.
  if (type == G_TYPE_UINT) {
    auto* s = G_PARAM_SPEC_UINT(spec);
    g_object_set(element, name, static_cast<guint>(std::clamp<std::uint64_t>(value, s->minimum, s->maximum)), nullptr);
  } else if (type == G_TYPE_INT) {
    auto* s = G_PARAM_SPEC_INT(spec);
    // A negative bound would turn into a huge number as unsigned, so both ends are raised to 0
    // first: a range of -1 to 1000 acts as 0 to 1000.
    const auto lo = static_cast<std::uint64_t>(std::max(s->minimum, 0));
    const auto hi = static_cast<std::uint64_t>(std::max(s->maximum, 0));
    g_object_set(element, name, static_cast<gint>(std::clamp<std::uint64_t>(value, lo, std::max(lo, hi))), nullptr);
  } else if (type == G_TYPE_UINT64) {
    auto* s = G_PARAM_SPEC_UINT64(spec);
    g_object_set(element, name, static_cast<guint64>(std::clamp<std::uint64_t>(value, s->minimum, s->maximum)), nullptr);
  } else if (type == G_TYPE_INT64) {
    auto* s = G_PARAM_SPEC_INT64(spec);
    const auto lo = static_cast<std::uint64_t>(std::max<gint64>(s->minimum, 0));
    const auto hi = static_cast<std::uint64_t>(std::max<gint64>(s->maximum, 0));
    g_object_set(element, name, static_cast<gint64>(std::clamp<std::uint64_t>(value, lo, std::max(lo, hi))), nullptr);
  } else {
    return false;
  }
  return true;
}

// An encoder element and its full rate in kbit/s; the factory name later decides which bitrate
// property is written.
struct EncoderRate {
  std::string element;
  std::uint32_t configured = 0;
  std::string factory;
};

// With a ladder, Top lists each layer at its own configured rate, so one reduction scales them all
// in proportion. In the other cases `max` itself is the configured rate, and the encoder gets the
// requested value unscaled.
std::vector<EncoderRate> target_encoders(const EncoderPlan& plan, const BandwidthTarget& target, std::uint32_t max) {
  std::vector<EncoderRate> out;
  switch (target.kind) {
    case BandwidthTarget::Kind::Top:
      if (plan.ladder.empty()) {
        out.push_back({"enc", max, plan.encoder_name});
      } else {
        for (std::size_t i = 0; i < plan.ladder.size(); ++i)
          out.push_back({ladder_encoder_name(plan.rids, static_cast<std::uint32_t>(i)), plan.ladder[i].kbps,
                         plan.encoder_name});
      }
      break;
    case BandwidthTarget::Kind::Ladder:
      out.push_back({ladder_encoder_name(plan.rids, target.index), max, plan.encoder_name});
      break;
    case BandwidthTarget::Kind::Light:
      out.push_back({std::string(kLightEncoderName), max, plan.light_kbps ? plan.light_encoder : plan.encoder_name});
      break;
  }
  return out;
}

}  // namespace

std::uint32_t EncoderPlan::configured_rate(const BandwidthTarget& target) const {
  switch (target.kind) {
    case BandwidthTarget::Kind::Top: return preset_rate();
    case BandwidthTarget::Kind::Ladder:
      if (target.index > 0 && target.index < ladder.size()) return ladder[target.index].kbps;
      return preset_rate();
    case BandwidthTarget::Kind::Light: return light_kbps ? *light_kbps : preset_rate();
  }
  return preset_rate();
}

std::uint64_t estimate_bits(double bits_per_second) {
  if (!(bits_per_second > 0)) return 0;  // negative and NaN
  const double up = std::ceil(bits_per_second);
  // 2^64 no longer fits the result type and casting it would be undefined, so it is caught before
  // the cast.
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

// For rids {"h", "l"}, index 1 gives "enc_l" and index 2, past the end, gives "enc".
std::string ladder_encoder_name(const std::vector<std::string>& rids, std::uint32_t index) {
  if (rids.size() >= 2 && index < rids.size()) return fmt::format("enc_{}", rids[index]);
  return "enc";
}

// For a configured 8000 kbit/s the floor is a quarter, 2000. An estimate of 3500000 bit/s then
// gives 3500, 1000000 gives 2000, both limited, and 9000000 gives 8000, not limited. With a null
// pipeline the state and the note still change, but no encoder is written.
std::optional<EgressNote> clamp_egress_bitrate(BandwidthState& state, const EncoderPlan& plan,
                                               std::optional<LayerKind> single_viewer_layer,
                                               std::uint64_t estimate_bps, GstElement* pipeline) {
  const BandwidthTarget target = single_viewer_layer ? BandwidthTarget::of(*single_viewer_layer) : BandwidthTarget::top();
  const std::uint32_t max = plan.configured_rate(target);
  const std::uint32_t floor = std::max<std::uint32_t>(kMinKbps, max / 4);
  const std::uint64_t kbps = estimate_bps / 1000;
  // Saturates instead of wrapping, so a huge estimate does not shrink to a small remainder.
  const std::uint32_t est = kbps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                             : static_cast<std::uint32_t>(kbps);
  const std::uint32_t value = std::clamp(est, floor, max);
  const bool limited = value < max;

  // `state.kbps` is compared only while both the old and the new rate are limited.
  const bool rate_unchanged = (!limited && !state.limited) || (limited && state.limited && value == state.kbps);
  const bool target_unchanged = target == state.target;
  // If neither rate is limited, a new target needs no write, because there is no reduction to
  // undo; it is only remembered.
  if (rate_unchanged && (target_unchanged || !limited)) {
    state.target = target;
    return std::nullopt;
  }
  // A changed target that gets this far always follows a limited one, whose encoders are still
  // reduced. They return to full rate before the new value is written, because the targets can
  // share encoders (Top covers every ladder layer) and the later write has to win.
  if (!target_unchanged && (!limited || state.limited)) {
    const std::uint32_t previous = plan.configured_rate(state.target);
    set_encoder_bitrate(pipeline, plan, state.target, previous, previous);
  }
  set_encoder_bitrate(pipeline, plan, target, value, max);
  state.limited = limited;
  state.kbps = value;
  state.target = target;
  return EgressNote{limited, value};
}

void set_encoder_bitrate(GstElement* pipeline, const EncoderPlan& plan, const BandwidthTarget& target,
                         std::uint32_t value, std::uint32_t max) {
  if (pipeline == nullptr) return;
  for (const auto& encoder : target_encoders(plan, target, max)) {
    GstElement* element = element_by_name(pipeline, encoder.element);
    if (element == nullptr) continue;
    // Widened to 64 bits before multiplying. With 4000 of 8000, layers configured at 6000 and 1500
    // get 3000 and 750. The next two lines keep the rate between 100 and the configured rate, or
    // at 100 when the configured rate is lower.
    std::uint64_t rate = std::uint64_t(encoder.configured) * value / (max == 0 ? 1 : max);
    rate = std::max<std::uint64_t>(rate, kMinKbps);
    rate = std::min<std::uint64_t>(rate, std::max<std::uint64_t>(encoder.configured, kMinKbps));
    // The VP encoders take bit/s, so 3000 is written as 3000000; the others are given kbit/s.
    if (encoder.factory.starts_with("vp"))
      set_integer_in_range(element, "target-bitrate", std::min(rate * 1000, kMaxTargetBitrate));
    else
      set_integer_in_range(element, "bitrate", rate);
    gst_element_send_event(element, force_key_unit(false));
    gst_object_unref(element);
  }
}

void request_keyframe(GstElement* pipeline, std::size_t rid_count, std::optional<std::string_view> rid) {
  if (rid_count >= 2 && rid) {
    send_key_unit(pipeline, fmt::format("enc_{}", *rid));
    return;
  }
  send_key_unit(pipeline, std::nullopt);
}

void request_layer_keyframe(GstElement* pipeline, const std::vector<std::string>& rids, const LayerKind& layer) {
  if (layer.kind == LayerKind::Kind::Light) {
    send_key_unit(pipeline, std::string(kLightEncoderName));
    return;
  }
  send_key_unit(pipeline, ladder_encoder_name(rids, layer.index));
}

// Once a direct connection exists the media server is not used, and a target matching no direct
// viewer gives false. True means at least one peer wrote, even if others failed; a reported error
// is the last one seen.
std::expected<bool, client::PeerError> send_to_controller(TransmitPeers& peers, std::optional<protocol::SessionId> target,
                                                          std::size_t channel, std::span<const std::uint8_t> message) {
  const std::size_t n = peers.direct_count();
  if (n > 0) {
    bool written = false;
    std::optional<client::PeerError> last_error;
    for (std::size_t i = 0; i < n; ++i) {
      if (target && peers.direct(i).viewer != *target) continue;
      auto r = peers.send_data(PeerSlot::direct(i), channel, message);
      if (!r)
        last_error = std::move(r.error());
      else if (*r)
        written = true;
    }
    if (last_error && !written) return std::unexpected(std::move(*last_error));
    return written;
  }
  if (!peers.has_media_server()) return false;
  auto frame = protocol::relay_frame(target.value_or(protocol::SessionId{}), message);
  return peers.send_data(PeerSlot::media_server(), channel, frame);
}

}  // namespace tavimo::capture
