#pragma once
// The rules of a transmit leg that need no pipeline or peer: keyframe pacing, the test sequence advance
// and the layer texts of the start lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/layer_ladder.hpp"
#include "app/settings/preset.hpp"
#include "client/peer/pacer.hpp"
#include "protocol/records.hpp"

namespace tavimo::capture {

inline constexpr std::string_view kKeyframePaceVariable = "TAVIMO_KEYFRAME_PACE_MBPS";
inline constexpr std::string_view kSequenceAdvanceVariable = "TAVIMO_TEST_SEQ_ADVANCE";

// An environment value trimmed and read as an unsigned decimal with an optional leading "+"; none when
// unset, empty, a lone sign, any other character or an overflow.
std::optional<std::uint64_t> parse_unsigned_setting(std::optional<std::string_view> value);
std::optional<std::string_view> environment_value(std::string_view name);

// The pacer of a transmission's peer: none is pacing off. Remote control paces keyframes at the
// configured Mbit/s (200 by default) with 64 KiB bursts; sharing paces at twice the video rate plus the
// audio rate, at least 3 Mbit/s, with the default burst and the backlog rule.
std::optional<client::PacingConfig> keyframe_pacing(const settings::Preset& preset,
                                                    const std::vector<protocol::Layer>& ladder,
                                                    std::optional<std::string_view> pace_value);
std::optional<client::PacingConfig> keyframe_pacing(const settings::Preset& preset,
                                                    const std::vector<protocol::Layer>& ladder);

// Where the outgoing packet counters start: the counter at the advance, the base at the advance with
// its low 16 bits cleared.
struct SequenceStart {
  std::uint64_t counter = 0;
  std::uint64_t base = 0;
  bool operator==(const SequenceStart&) const = default;
};
SequenceStart sequence_advance(std::optional<std::string_view> value);

// "1080p 6.0 Mb/s".
std::string layer_label(const protocol::Layer& layer);
// "720p30, 2.0 Mb/s, H.265".
std::string transmit_summary(const LightLayerPlan& plan);
// "{:.0} Mb/s" from 10 Mb/s up, else "{:.1} Mb/s".
std::string rate_text(std::uint32_t kbps);

}  // namespace tavimo::capture
