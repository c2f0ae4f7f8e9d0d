/*
 * Turns a preset and a source size into encoded sizes and bitrates: a ladder for a new
 * transmission, an existing ladder refitted to a new source size, and the single light layer. Both
 * ladder paths start from top_layer, which caps and evens the source, and take the lower layers'
 * bitrates from layer_kbps. Sizes are computed in integers and truncated; once a source is known,
 * widths and heights come out even and at least 2.
 */
#include "app/capture/layer_ladder.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavimo::capture {
namespace {

std::uint32_t at_least_two(std::uint32_t v) { return v < 3 ? 2 : v; }
std::uint32_t even_at_least_two(std::uint32_t v) { return std::max<std::uint32_t>(v & ~1u, 2); }
// The product is taken in 64 bits, so two 32-bit factors cannot overflow it. The quotient is
// truncated, and a zero denominator counts as 1.
std::uint32_t scale(std::uint64_t value, std::uint64_t numerator, std::uint64_t denominator) {
  return static_cast<std::uint32_t>(value * numerator / std::max<std::uint64_t>(denominator, 1));
}

struct Top {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t unrounded_height;
  std::uint32_t kbps;
};

Top top_layer(const settings::Preset& preset, std::uint32_t width, std::uint32_t height) {
  width = at_least_two(width);
  height = at_least_two(height);
  // The preset can shrink the source but not enlarge it. The width goes first because it needs the
  // old height: 1920x1200 under a limit of 1080 gives 1920 * 1080 / 1200 = 1728.
  if (preset.height && *preset.height < height) {
    width = scale(width, *preset.height, height);
    height = *preset.height;
  }
  return {even_at_least_two(width), even_at_least_two(height), height, std::max<std::uint32_t>(preset.kbps, 100)};
}

std::uint32_t layer_kbps(std::uint32_t width, std::uint32_t height, const Top& top) {
  std::uint64_t kbps = std::uint64_t{width} * height * top.kbps / (std::uint64_t{top.width} * top.height);
  // The floor comes before the cap, so a lower layer cannot exceed the top's bitrate. Under a
  // 1920x1080 top at 8000 kbps, 1280x720 gets 3555; under one at 1200 kbps its share of 533 is
  // lifted to 1500, then cut to 1200.
  kbps = std::max<std::uint64_t>(kbps, height >= 720 ? 1500 : 1000);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, top.kbps));
}

protocol::Layer layer(std::uint32_t width, std::uint32_t height, std::uint32_t kbps) {
  return {std::to_string(height), width, height, kbps};
}

std::vector<std::uint32_t> lower_heights(std::uint32_t height) {
  if (height >= 2160) return {1440, 1080, 720};
  if (height >= 1440) return {1080, 720};
  if (height >= 1080) return {720, 480};
  // Compared after evening, because 481 gives a top of 480 and a 480 layer below it would repeat
  // the rid.
  if ((height & ~1u) >= 482) return {480};
  return {};
}

}  // namespace

std::string layer_kind_text(const LayerKind& kind) {
  return kind.kind == LayerKind::Kind::Light ? std::string("Light") : fmt::format("Ladder({})", kind.index);
}

std::vector<protocol::Layer> build_layer_ladder(const settings::Preset& preset, std::uint32_t source_width,
                                                std::uint32_t source_height) {
  const Top top = top_layer(preset, source_width, source_height);
  std::vector<protocol::Layer> ladder{layer(top.width, top.height, top.kbps)};
  if (!preset.layers) return ladder;
  for (std::uint32_t h : lower_heights(top.unrounded_height)) {
    const std::uint32_t width = even_at_least_two(scale(top.width, h, top.height));
    const std::uint32_t height = even_at_least_two(h);
    ladder.push_back(layer(width, height, layer_kbps(width, height, top)));
  }
  return ladder;
}

std::vector<rtc::Rid> layer_rid_ids(const std::vector<protocol::Layer>& layers) {
  std::vector<rtc::Rid> out;
  for (const auto& l : layers) out.push_back(l.rid);
  return out;
}

std::expected<std::vector<protocol::Layer>, std::string> validate_capture_topology(
    const std::vector<protocol::Layer>& layers, std::uint32_t width, std::uint32_t height,
    const settings::Preset& preset) {
  if (layers.empty()) return std::unexpected(std::string("Topologia de captura vazia"));
  const std::uint32_t old_top = layers.front().height;
  // The front layer is checked too, so past this loop old_top is at least 2 and can serve as a
  // divisor.
  for (const auto& l : layers)
    if (l.height < 2 || l.height > old_top) return std::unexpected(std::string("Topologia de captura inválida"));
  const Top top = top_layer(preset, width, height);
  std::vector<protocol::Layer> out;
  for (const auto& l : layers) {
    const std::uint32_t new_height = even_at_least_two(scale(l.height, top.height, old_top));
    std::uint32_t new_width = top.width;
    std::uint32_t layer_height = top.height;
    // A layer that lands on the top's height takes the top's size. Otherwise the width follows the
    // height: for a 1600x900 source, a 720 layer under an old top of 1080 becomes 600 high and
    // 1066 wide.
    if (top.height > new_height) {
      new_width = even_at_least_two(scale(top.width, new_height, top.height));
      layer_height = new_height;
    }
    // The rid is carried over unchanged, so after a resize it still identifies the layer but may
    // no longer equal its height.
    out.push_back({l.rid, new_width, layer_height, layer_kbps(new_width, layer_height, top)});
  }
  return out;
}

LightLayerPlan light_layer_plan(const EncoderChoice& encoder, const session::CaptureTarget& target,
                                const settings::Preset& preset, const WindowSize& window_size) {
  LightLayerPlan plan;
  plan.encoder = encoder;
  plan.codec = encoder.codec;
  plan.fps = preset.fps == 0 ? 1 : std::min<std::uint32_t>(preset.fps, 30);
  plan.kbps = 2000;
  if (const auto* monitor = std::get_if<session::MonitorTarget>(&target)) {
    plan.source = Size{monitor->width, monitor->height};
  } else if (const auto* window = std::get_if<session::WindowTarget>(&target)) {
    if (window_size) plan.source = window_size(window->id);
  } else if (const auto* camera = std::get_if<session::CameraTarget>(&target)) {
    plan.source = Size{camera->device.mode.width, camera->device.mode.height};
  }
  // Without a source size the plan keeps scaled false and a size of 0x0.
  if (plan.source) {
    const std::uint32_t w = at_least_two(plan.source->first);
    const std::uint32_t h = at_least_two(plan.source->second);
    plan.scaled = true;
    plan.width = h <= 720 ? w : scale(w, 720, h);
    plan.width &= ~1u;
    // Clearing the low bit can leave 0: a 2x1440 source scales to a width of 1, then 0, and is
    // raised to 2 here.
    if (plan.width < 4) plan.width = 2;
    plan.height = (h <= 720 ? h : 720) & ~1u;
  }
  return plan;
}

LightLayerPlan plan_light_layer(const EncoderChoice& main, const session::CaptureTarget& target,
                                const settings::Preset& preset, const WindowSize& window_size,
                                const ElementLookup& lookup) {
  EncoderChoice encoder = main;
  if (main.codec == settings::VideoCodec::H264) {
    // When the lookup finds nothing, the light layer stays on the main encoder.
    const auto light = light_layer_encoder(true, lookup);
    if (light.kind == LightEncoderLookup::Kind::Found) encoder = {settings::VideoCodec::H265, light.factory, true};
  }
  return light_layer_plan(encoder, target, preset, window_size);
}

}  // namespace tavimo::capture
