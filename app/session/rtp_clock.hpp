#pragma once
// The RTP timestamps of a transmission's outgoing packets. Within one publish pipeline a stream follows
// its payloader's own spacing; after the pipeline is replaced it restarts from the capture clock and never
// goes back.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/clock.hpp"

namespace tavimo::session {

inline constexpr std::uint32_t kVideoClockRate = 90'000;
inline constexpr std::uint32_t kAudioClockRate = 48'000;

struct RtpTime {
  std::uint32_t timestamp = 0;  // what goes on the wire
  std::int64_t extended = 0;    // the same without the 32-bit wrap
  std::int64_t mark = 0;        // the highest extended timestamp of the stream so far
};

class RtpClockMapper {
public:
  explicit RtpClockMapper(core::Instant base) : base_(base) {}

  core::Instant base() const { return base_; }

  // One packet of the stream (audio or video, layer): its capture instant, the generation of the pipeline
  // that made it and the timestamp its payloader gave it.
  RtpTime map(bool audio, std::uint8_t layer, core::Instant capture, std::uint64_t generation,
              std::uint32_t payloader_time);

private:
  struct Entry {
    std::uint64_t generation = 0;
    std::int64_t last = 0;
    std::int64_t mark = 0;
    std::uint32_t last_payloader = 0;
  };

  core::Instant base_;
  std::map<std::pair<bool, std::uint8_t>, Entry> streams_;
};

// The capture instant on an RTP clock, counted from `base` (negative before it), through a 128-bit product.
std::int64_t rtp_clock_ticks(core::Instant base, core::Instant at, std::uint32_t rate);

}  // namespace tavimo::session
