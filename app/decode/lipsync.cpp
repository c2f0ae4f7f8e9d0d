/*
 * Relates audio and video by sender time and steers the audio by a nanosecond offset.
 * av_offset_step turns the pipeline position into the RTP timestamp now playing through
 * audio_rtp_played, and av_offset_ms then puts both streams on the sender's wall clock.
 * AudioAnchor gathers arrival errors through note_error; step consumes them once a second and may
 * move ts_offset_ns. Neither step nor keep_within touches the pipeline, so a reported change still
 * has to be written with set_audio_ts_offset.
 */
#include "app/decode/lipsync.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>


namespace tavimo::decode {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint32_t kLateFirstWarning = 10;
constexpr std::uint32_t kLateWarningEvery = 60;

// The unsigned subtraction wraps and the cast reads it as signed, so a = 5 and b = 4294967291 give
// 10. The sign is meaningful only while the timestamps lie within half the 32-bit range of each
// other.
std::int32_t rtp_difference(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::int64_t clamp_i64(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Audio samples played between the sample's running time and `position_ns` (signed, truncating).
__int128 audio_samples_since(std::uint64_t position_ns, std::uint64_t t0) {
  __int128 elapsed = static_cast<__int128>(position_ns) - static_cast<__int128>(t0);
  return elapsed * kAudioClockRate / kNsPerSecond;
}

// The sender's time of `rtp` in nanoseconds since the epoch.
__int128 sender_ns(const RtpClockMapping& m, std::uint32_t rtp) {
  // Signed, so a timestamp from before the mapping lands earlier on the wall clock. At 90000 Hz,
  // 3000 ticks become 33333333 ns.
  __int128 offset = static_cast<__int128>(rtp_difference(rtp, m.rtp_time)) * kNsPerSecond / m.clock_rate;
  auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(m.wall.time_since_epoch()).count();
  return static_cast<__int128>(wall) + offset;
}

}  // namespace

void store_clock_mapping(std::optional<RtpClockMapping>& slot, const RtpClockMapping& mapping) {
  if (mapping.clock_rate != 0) slot = mapping;
}

std::int64_t av_offset_ms(const RtpClockMapping& video, std::uint32_t video_rtp, const RtpClockMapping& audio,
                          std::uint32_t audio_rtp) {
  return clamp_i64((sender_ns(video, video_rtp) - sender_ns(audio, audio_rtp)) / kNsPerMs);
}

std::uint32_t audio_rtp_played(std::uint64_t position_ns, const RtpSample& sample) {
  auto played = static_cast<__int128>(sample.second) + audio_samples_since(position_ns, sample.first);
  // Reduces modulo 2^32 as RTP timestamps do: a sample at 100 with -480 samples elapsed gives
  // 4294966916.
  return static_cast<std::uint32_t>(static_cast<unsigned __int128>(played));
}

std::optional<std::int64_t> audio_backlog_ms(std::optional<std::uint64_t> position_ns,
                                             const std::optional<RtpSample>& sample,
                                             std::optional<std::uint32_t> newest_audio_rtp) {
  if (!position_ns || !sample || !newest_audio_rtp) return std::nullopt;
  auto elapsed = static_cast<std::uint32_t>(
      static_cast<unsigned __int128>(audio_samples_since(*position_ns, sample->first)));
  // Samples received since the probe's sample minus samples played since it, both wrapping. With
  // 9600 received and 4800 played, 4800 are queued, which is 100 ms; the result is negative once
  // the position has passed the newest packet.
  std::int32_t queued = rtp_difference(*newest_audio_rtp - sample->second, elapsed);
  return queued / static_cast<std::int32_t>(kAudioClockRate / 1000);
}

std::optional<std::int64_t> av_offset_step(std::optional<std::uint64_t> position_ns,
                                           const std::optional<RtpSample>& audio_sample,
                                           const std::optional<RtpClockMapping>& video_mapping,
                                           const std::optional<RtpClockMapping>& audio_mapping,
                                           std::optional<std::uint32_t> video_rtp) {
  if (!position_ns || !audio_sample || !video_mapping || !audio_mapping || !video_rtp) return std::nullopt;
  // sender_ns divides by the clock rate, so a zero must not get past here.
  if (video_mapping->clock_rate == 0 || audio_mapping->clock_rate == 0) return std::nullopt;
  return av_offset_ms(*video_mapping, *video_rtp, *audio_mapping, audio_rtp_played(*position_ns, *audio_sample));
}

void AudioAnchor::restart() {
  ts_offset_ns = 0;
  corrections = 0;
  consecutive = 0;
  cooldown = 0;
  ticks = 0;
  largest_error_ms.reset();
  late_seconds = 0;
}

void AudioAnchor::note_error(std::int64_t error_ms) {
  if (!largest_error_ms || error_ms > *largest_error_ms) largest_error_ms = error_ms;
}

AnchorSecond AudioAnchor::step(std::uint32_t jitter_latency_ms) {
  AnchorSecond out;
  // Taking the error also clears it, so a second without audio yields none rather than the
  // previous value.
  out.error_ms = std::exchange(largest_error_ms, std::nullopt);
  if (ticks < std::numeric_limits<std::uint32_t>::max()) ++ticks;
  if (cooldown > 0) {
    --cooldown;
  } else {
    // During the first ten steps, and only until the first correction, a leg with a threshold of
    // 80 ms already reacts above 20 ms.
    const std::int64_t threshold = ticks >= 11 || corrections > 0 ? threshold_ms : std::min<std::int64_t>(threshold_ms, 20);
    // Negating in unsigned arithmetic keeps the magnitude of the lowest 64-bit value
    // representable.
    const auto magnitude = out.error_ms ? (*out.error_ms < 0 ? 0 - static_cast<std::uint64_t>(*out.error_ms)
                                                             : static_cast<std::uint64_t>(*out.error_ms))
                                        : 0;
    if (out.error_ms && threshold >= 0 && magnitude > static_cast<std::uint64_t>(threshold)) {
      // One bad second is not enough: a second within the threshold, or without an error, resets
      // the count.
      if (++consecutive >= 2) {
        consecutive = 0;
        const std::int64_t before = ts_offset_ns;
        // A positive error moves the offset down: from 0, an error of 90 ms gives -90000000 ns.
        // keep_within must run before the comparison with `before`, so that a step swallowed by
        // the limit does not count as a correction.
        ts_offset_ns = clamp_i64(static_cast<__int128>(ts_offset_ns) - static_cast<__int128>(*out.error_ms) * kNsPerMs);
        keep_within(jitter_latency_ms);
        if (ts_offset_ns != before) {  // already as early as it may be: nothing to write
          // The next two steps skip the threshold check, but still report their error and count
          // lateness.
          cooldown = 2;
          ++corrections;
          out.reanchored = true;
        }
      }
    } else {
      consecutive = 0;
    }
  }
  // With a jitter latency of 200 ms, an error of -250 ms counts as a late second and -200 ms does
  // not. A second without an error resets the count.
  if (out.error_ms && *out.error_ms < -static_cast<std::int64_t>(jitter_latency_ms)) {
    if (late_seconds < std::numeric_limits<std::uint32_t>::max()) ++late_seconds;
    out.late_warning = late_seconds >= kLateFirstWarning && (late_seconds - kLateFirstWarning) % kLateWarningEvery == 0;
  } else {
    late_seconds = 0;
  }
  return out;
}

bool AudioAnchor::keep_within(std::uint32_t jitter_latency_ms) {
  const std::int64_t floor = -static_cast<std::int64_t>(jitter_latency_ms) * kNsPerMs;
  if (ts_offset_ns >= floor) return false;
  ts_offset_ns = floor;
  return true;
}

void set_audio_ts_offset(GstElement* pipeline, std::int64_t ns) {
  if (!pipeline) return;
  if (GstElement* jitter = gst_bin_get_by_name(GST_BIN(pipeline), "audio_jitter")) {
    // g_object_set is variadic, so the value must have exactly the 64-bit width of the property.
    g_object_set(jitter, "ts-offset", static_cast<gint64>(ns), nullptr);
    gst_object_unref(jitter);
  }
}

}  // namespace tavimo::decode
