/*
 * Turns settings into the numbers and texts of a transmission start, and tears the transmission's
 * record down. Environment text goes through one strict parser, whose result feeds the pacer rate
 * and the test sequence start; a malformed value counts as unset. The layer texts build on one
 * rate formatter, and the destructor fixes the order in which a leg lets go of its parts.
 */
#include "app/capture/transmit_leg.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

#include "app/capture/encoder_choice.hpp"

namespace tavimo::capture {

namespace {

constexpr std::uint64_t kDefaultPaceMbps = 200;
constexpr std::uint64_t kKeyframeBurstBytes = 65536;
constexpr std::uint64_t kSharePacingFloor = 3'000'000;

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_setting(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto text = trim(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  // from_chars takes no plus sign or blanks itself, so "12x" stops before the end and is refused,
  // as is "+ 5" with a blank after the sign.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The view points into the process environment and lasts only until that variable is changed. A
// variable set to nothing gives an empty view, not none.
std::optional<std::string_view> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<client::PacingConfig> keyframe_pacing(const settings::Preset& preset,
                                                    const std::vector<protocol::Layer>& ladder,
                                                    std::optional<std::string_view> pace_value) {
  if (preset.mode == settings::TransmitMode::RemoteControl) {
    const auto pace = parse_unsigned_setting(pace_value).value_or(kDefaultPaceMbps);
    if (pace == 0) return std::nullopt;
    // Saturates rather than wraps on an absurd setting.
    const auto rate = pace > UINT64_MAX / 1'000'000 ? UINT64_MAX : pace * 1'000'000;
    return client::PacingConfig{rate, kKeyframeBurstBytes};
  }
  std::uint64_t total = preset.kbps;
  if (ladder.size() >= 2) {
    total = 0;
    for (const auto& layer : ladder) total += layer.kbps;
  }
  // kbps times 2000 is twice the rate in bit/s: layers of 6000 and 3000 with 96 of audio give
  // 18,096,000, while 1000 with 96 gives 2,096,000 and is lifted to the floor.
  const auto rate = std::max<std::uint64_t>(total * 2000 + std::uint64_t{preset.audio_kbps} * 1000, kSharePacingFloor);
  return client::PacingConfig{rate, std::nullopt};
}

std::optional<client::PacingConfig> keyframe_pacing(const settings::Preset& preset,
                                                    const std::vector<protocol::Layer>& ladder) {
  return keyframe_pacing(preset, ladder, environment_value(kKeyframePaceVariable));
}

SequenceStart sequence_advance(std::optional<std::string_view> value) {
  const auto advance = parse_unsigned_setting(value).value_or(0);
  // 70000 gives base 65536, so counter less base is 4464, the low 16 bits.
  return {advance, advance & ~std::uint64_t{0xFFFF}};
}

std::string rate_text(std::uint32_t kbps) {
  const double mbps = kbps / 1000.0;
  return mbps >= 10.0 ? fmt::format("{:.0f} Mb/s", mbps) : fmt::format("{:.1f} Mb/s", mbps);
}

std::string layer_label(const protocol::Layer& layer) {
  return fmt::format("{}p {}", layer.height, rate_text(layer.kbps));
}

std::string transmit_summary(const LightLayerPlan& plan) {
  const auto height = plan.scaled ? plan.height : 720;
  return fmt::format("{}p{}, {}, {}", height, plan.fps, rate_text(plan.kbps), codec_name(plan.codec));
}

// Explicit, since members would otherwise go in reverse declaration order, with timer_resolution
// let go before the pipeline and the peer.
TransmitLeg::~TransmitLeg() {
  mixer.reset();
  cursor_reader.reset();
  injector.reset();
  camera_overlay.reset();
  published_layers.clear();
  pipeline.reset();
  core.peer.reset();
  timer_resolution.reset();
  ladder.clear();
  layer_rids.clear();
  core.direct.clear();
  core.pending_direct.clear();
  core.readers.abort();
}

std::uint64_t take_transmission_number() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tavimo::capture
