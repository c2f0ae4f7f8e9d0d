/*
 * Decides which encoded layer one direct viewer should get and acts on the result.
 * select_viewer_layer finds the connection by epoch, gathers the member's status and hands both to
 * choose_viewer_layer, which changes no state. A chosen layer is stored in the connection's
 * wanted_layer and a keyframe is requested for it, while a refusal only posts its line. The stored
 * value is what the next call compares with, so a repeated choice of the same layer stays silent.
 */
#include "app/capture/viewer_layer.hpp"

#include <fmt/format.h>

#include <charconv>

#include "app/capture/encoder_control.hpp"
#include "app/capture/leg_texts.hpp"
#include "app/capture/transmit_leg.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/session_utils.hpp"
#include "core/env.hpp"

namespace tavimo::capture {
namespace {

namespace lt = leg_texts;

constexpr std::uint64_t kMinMajor = 0, kMinMinor = 8, kMinPatch = 1;

std::optional<std::uint64_t> version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops at the first non-digit without an error, so "8rc" is caught only by the end
  // check; overflow arrives through ec.
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::string old_client_text(const std::optional<session::MemberStatus>& member) {
  std::optional<std::string> label;
  if (member) label = session::member_platform_label(*member);
  return fmt::format(fmt::runtime(lt::kOldClient), label ? *label : std::string(lt::kClientLabel), kMinMajor, kMinMinor,
                     kMinPatch);
}

// Light is tested first because to_layer_kind gives it index 0 too, which would otherwise read as
// the top layer.
std::string layer_text(const LayerKind& layer, const LegLayers& layers) {
  if (layer.kind == LayerKind::Kind::Light)
    return fmt::format(fmt::runtime(lt::kLightLayerText), layers.light ? transmit_summary(*layers.light) : std::string());
  if (layer.index == 0) return std::string(lt::kTopLayerText);
  return fmt::format(fmt::runtime(lt::kLadderLayerText), layer.index);
}

}  // namespace

// The inverse of to_layer_kind. A ladder index is narrowed to 8 bits and must differ from
// kLightLayer to survive the round trip.
session::ViewerLayer to_viewer_layer(const LayerKind& kind) {
  if (kind.kind == LayerKind::Kind::Light) return {session::kLightLayer};
  return {static_cast<std::uint8_t>(kind.index)};
}

LayerKind to_layer_kind(const session::ViewerLayer& layer) {
  if (layer.layer == session::kLightLayer) return {LayerKind::Kind::Light, 0};
  return {LayerKind::Kind::Ladder, layer.layer};
}

// The light layer wins over the ladder; otherwise the first rung of exactly kRelayLayerHeight is
// taken. A match at index 2 gives Ladder 2.
std::optional<LayerKind> relay_layer(const std::vector<protocol::Layer>& ladder, bool has_light_layer) {
  if (has_light_layer) return LayerKind{LayerKind::Kind::Light, 0};
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (ladder[i].height != kRelayLayerHeight) continue;
    // The top layer already has the relay height, so there is no step down to offer.
    if (i == 0) return std::nullopt;
    return LayerKind{LayerKind::Kind::Ladder, static_cast<std::uint32_t>(i)};
  }
  return std::nullopt;
}

bool version_switches_decoder(std::string_view version) {
  // Cutting the suffix first keeps its dots from counting as parts: "0.8.1-beta.2" is judged as
  // "0.8.1".
  const auto cut = version.find_first_of("-+");
  if (cut != std::string_view::npos) version = version.substr(0, cut);
  std::uint64_t parts[3]{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = version.find('.');
    const auto piece = version.substr(0, dot);
    // Checked before the store below, so a fourth part cannot be written past the array.
    if (count == 3) return false;
    auto value = version_piece(piece);
    if (!value) return false;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (count != 3) return false;
  const auto [major, minor, patch] = parts;
  // The first differing part decides: 1.0.0 passes here, 0.9.0 passes on minor, and 0.8.0 fails on
  // patch.
  if (major != kMinMajor) return major > kMinMajor;
  if (minor != kMinMinor) return minor > kMinMinor;
  return patch >= kMinPatch;
}

bool direct_layer_test_switch() { return core::env_equals(kDirectLayerVariable, "light"); }

// Returns the reason the viewer cannot take the light layer, or nothing when it can.
std::optional<std::string> light_refusal(const ViewerLink& link, settings::VideoCodec light_codec,
                                         const std::optional<session::MemberStatus>& member) {
  if (!link.light_payload_type)
    return fmt::format(fmt::runtime(lt::kNotAccepted), session::codec_display_name(light_codec));
  // With equal payload types the switch does not change the codec mapping, so the client's version
  // does not matter.
  if (link.video_payload_type && *link.video_payload_type == *link.light_payload_type) return std::nullopt;
  if (!member) return old_client_text(std::nullopt);
  if (!member->platform) {
    if (member->client == protocol::ClientKind::Web) return std::nullopt;
    return old_client_text(member);
  }
  if (*member->platform == "web" || *member->platform == "android") return std::nullopt;
  // A missing or unreadable version counts as too old.
  if (!member->version || !version_switches_decoder(*member->version)) return old_client_text(member);
  return std::nullopt;
}

ViewerLayerDecision choose_viewer_layer(const LegLayers& layers, const ViewerLink& link,
                                        std::optional<std::uint32_t> max_height, const LayerKind& wanted,
                                        const std::optional<session::MemberStatus>& member,
                                        std::string_view member_label, bool test_switch) {
  const auto relay = relay_layer(layers.ladder, layers.light.has_value());
  const LayerKind top{LayerKind::Kind::Ladder, 0};
  LayerKind target = top;
  std::string reason;
  // The viewer's own height limit outranks relaying and the test switch: a limit above
  // kRelayLayerHeight selects the top layer even on a relayed link.
  if (max_height) {
    if (*max_height <= kRelayLayerHeight && relay) target = *relay;
    reason = fmt::format(fmt::runtime(lt::kAtViewerRequest), *max_height);
  } else if (relay && (link.relayed == true || test_switch)) {
    target = *relay;
    reason = link.relayed == true ? std::string(lt::kByRelay) : fmt::format("({})", kDirectLayerVariable);
  } else {
    reason = std::string(lt::kBack);
  }
  if (target == wanted) return {};
  if (target.kind == LayerKind::Kind::Light) {
    // layers.light is set here, because relay_layer returns Light only when it is present.
    if (auto refusal = light_refusal(link, layers.light->codec, member))
      return {ViewerLayerDecision::Kind::Refused, target,
              fmt::format(fmt::runtime(lt::kStaysOnTop), member_label, reason, *refusal)};
  }
  return {ViewerLayerDecision::Kind::Chosen, target,
          fmt::format(fmt::runtime(lt::kDirectLayerChosen), member_label, reason, layer_text(target, layers))};
}

void select_viewer_layer(session::TransmitHost& host, session::TransmissionCore& core, std::uint64_t epoch,
                         const LegLayers& layers, const ViewerLink& link, GstElement* pipeline) {
  session::DirectConnection* connection = nullptr;
  for (auto& d : core.direct)
    if (d.epoch == epoch) connection = &d;
  if (connection == nullptr) return;
  const auto viewer = connection->viewer;
  auto member = host.status().read([&](const session::SessionStatus& s) -> std::optional<session::MemberStatus> {
    for (const auto& m : s.members)
      if (m.session == viewer) return m;
    return std::nullopt;
  });
  const auto label = host.member_label(viewer);
  // Compares with the layer already asked for, if there is one, so a request still under way is
  // not repeated.
  const LayerKind wanted = to_layer_kind(connection->wanted_layer.value_or(connection->layer));
  auto decision = choose_viewer_layer(layers, link, connection->max_height, wanted, member, label,
                                      direct_layer_test_switch());
  if (decision.kind == ViewerLayerDecision::Kind::Unchanged) return;
  if (decision.kind == ViewerLayerDecision::Kind::Chosen) {
    connection->wanted_layer = to_viewer_layer(decision.target);
    // A decoder can start on another layer only at a keyframe, so one is requested at once.
    request_layer_keyframe(pipeline, layers.rids, decision.target);
  }
  host.post_line(std::move(decision.line));
}

}  // namespace tavimo::capture
