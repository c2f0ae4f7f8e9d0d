/*
 * Works out how a transmission will start, from the request and the conditions it is given.
 * plan_transmission first refuses what cannot work, then picks the encoder, builds the layer
 * ladder from the source's size and, without an SFU, plans a light layer. Later steps rely on
 * earlier ones: the ladder and the light layer need the encoder, and the notice needs the rids.
 * The remaining functions turn the results into texts for the user.
 */
#include "app/capture/transmission_start.hpp"

#include <fmt/format.h>

#include "app/capture/texts.hpp"
#include "app/capture/transmit_leg.hpp"
#include "core/overloaded.hpp"

namespace tavimo::capture {

namespace {

using core::Overloaded;

}  // namespace

// None means an unknown size, not an error. Monitors and cameras carry their size in the target; a
// window is measured through the callback, which may be unset.
std::optional<Size> source_size(const session::CaptureTarget& target, const WindowSize& window_size) {
  return std::visit(Overloaded{
                        [](const session::MonitorTarget& m) -> std::optional<Size> { return Size{m.width, m.height}; },
                        [&](const session::WindowTarget& w) -> std::optional<Size> {
                          if (!window_size) return std::nullopt;
                          return window_size(w.id);
                        },
                        [](const session::CameraTarget& c) -> std::optional<Size> {
                          return Size{c.device.mode.width, c.device.mode.height};
                        },
                    },
                    target);
}

std::expected<StartPlan, session::SessionError> plan_transmission(const session::TransmitRequest& request,
                                                                  const StartConditions& conditions) {
  using session::SessionError;
  const auto& preset = request.preset;
  // Checked before the connection, so this refusal is given even while disconnected.
  if (preset.color == settings::ColorPolicy::PreserveHdr && preset.codec == settings::VideoCodec::H264) {
    return std::unexpected(SessionError::with_text(SessionError::Kind::Gst, std::string(texts::kHdrNeedsCodec)));
  }
  if (!conditions.connected) return std::unexpected(SessionError::with_text(SessionError::Kind::WsClosed, {}));

  StartPlan plan;
  auto encoder = encoder_candidates(preset.codec, conditions.lookup);
  if (!encoder) {
    return std::unexpected(SessionError::with_text(
        SessionError::Kind::Gst, fmt::format(fmt::runtime(texts::kNoUsableEncoder), codec_name(preset.codec))));
  }
  plan.encoder = *encoder;
  if (preset.codec == settings::VideoCodec::H265 && !plan.encoder.hardware) {
    plan.lines.emplace_back(texts::kSoftwareH265);
  }

  plan.layers_allowed = preset.layers && conditions.sfu;
  plan.source = source_size(request.target, conditions.window_size);
  if (plan.source) {
    auto ladder_preset = preset;
    // A software encoder still gets a ladder, built with layers turned off in a copy of the
    // preset; the caller's preset stays as it was.
    ladder_preset.layers = plan.layers_allowed && plan.encoder.hardware;
    plan.ladder = build_layer_ladder(ladder_preset, plan.source->first, plan.source->second);
    if (plan.ladder.size() > kMaxLadderLayers) plan.ladder.resize(kMaxLadderLayers);
  }
  // Empty rids mark a single stream, which the notice below relies on.
  if (plan.ladder.size() >= 2) plan.rids = layer_rid_ids(plan.ladder);

  if (!conditions.sfu) {
    if (!plan.encoder.hardware) {
      plan.lines.emplace_back(texts::kNoLightEncoder);
    } else {
      plan.light = plan_light_layer(plan.encoder, request.target, preset, conditions.window_size, conditions.lookup);
      plan.lines.push_back(fmt::format(fmt::runtime(texts::kLightLayer), transmit_summary(*plan.light),
                                       plan.light->encoder.factory));
    }
  }

  // The unknown size is tested first, so it is the reason given even with a software encoder. With
  // a known size, hardware means the source was too small.
  if (plan.layers_allowed && plan.rids.empty()) {
    if (!plan.source) {
      plan.layer_notice = std::string(texts::kSystemPickedScreen);
    } else if (plan.encoder.hardware) {
      plan.layer_notice = std::string(texts::kSourceTooSmall);
    } else {
      plan.layer_notice = std::string(texts::kLayersNeedHardware);
    }
  }
  return plan;
}

std::string transmitting_line(const EncoderChoice& encoder, bool audio) {
  return fmt::format(fmt::runtime(texts::kTransmitting), codec_name(encoder.codec),
                     fmt::format("{} ({})", encoder.factory, encoder.hardware ? "hardware" : "software"),
                     audio ? texts::kWithOpus : std::string_view{});
}

// With fewer than two layers there is nothing to list. The separator goes before each label but
// the first, as in "A · B".
std::optional<std::string> layers_line(const std::vector<protocol::Layer>& ladder, std::uint32_t fps) {
  if (ladder.size() < 2) return std::nullopt;
  std::string labels;
  for (const auto& layer : ladder) {
    if (!labels.empty()) labels += " · ";
    labels += layer_label(layer);
  }
  return fmt::format(fmt::runtime(texts::kLayersLine), labels, fps);
}

}  // namespace tavimo::capture
