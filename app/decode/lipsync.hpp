#pragma once
// Audio against video and against the network: the re-anchoring
// of the audio through its jitter buffer's "ts-offset", the queued audio and the sender-time offset
// between the frame shown and the sound heard. Pure functions of plain values, apart from the two
// that read or set a pipeline.
#include <cstdint>
#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "rtc/streams/receive_stream.hpp"

typedef struct _GstElement GstElement;

namespace tavimo::decode {

inline constexpr std::uint32_t kAudioClockRate = 48000;

// The sender's wall-clock time of one RTP timestamp of a stream, as the transport derives it from the
// sender's reports; a stored mapping never has clock rate 0.
using RtpClockMapping = rtc::SenderClock;

// Replaces `slot` with `mapping` unless its clock rate is 0 (such a mapping is never stored).
void store_clock_mapping(std::optional<RtpClockMapping>& slot, const RtpClockMapping& mapping);

// The newest {running time ns, RTP timestamp} of a pipeline's RTP-time probe.
using RtpSample = std::pair<std::uint64_t, std::uint32_t>;

// (video time - audio time) in sender milliseconds, truncated; positive when the frame shown was
// captured later than the audio heard. Both mappings have a non-zero clock rate.
std::int64_t av_offset_ms(const RtpClockMapping& video, std::uint32_t video_rtp, const RtpClockMapping& audio,
                          std::uint32_t audio_rtp);

// The audio RTP timestamp being played at pipeline position `position_ns` (wrapping).
std::uint32_t audio_rtp_played(std::uint64_t position_ns, const RtpSample& sample);

// Audio received but not yet played, in ms; none when an input is missing.
std::optional<std::int64_t> audio_backlog_ms(std::optional<std::uint64_t> position_ns,
                                             const std::optional<RtpSample>& sample,
                                             std::optional<std::uint32_t> newest_audio_rtp);

// The A/V offset of the frame last delivered against the audio being played; none when an input is
// missing.
std::optional<std::int64_t> av_offset_step(std::optional<std::uint64_t> position_ns,
                                           const std::optional<RtpSample>& audio_sample,
                                           const std::optional<RtpClockMapping>& video_mapping,
                                           const std::optional<RtpClockMapping>& audio_mapping,
                                           std::optional<std::uint32_t> video_rtp);

// What one second of anchoring decided.
struct AnchorSecond {
  std::optional<std::int64_t> error_ms;  // the largest arrival error of the second
  bool reanchored = false;               // ts_offset_ns changed and must be written
  bool late_warning = false;             // the late count reached 10, 70, 130, ...
};

struct AudioAnchor {
  explicit AudioAnchor(bool low_latency) : threshold_ms(low_latency ? 20 : 80) {}

  std::int64_t ts_offset_ns = 0;
  std::uint64_t corrections = 0;
  std::int64_t threshold_ms;  // fixed for the leg
  std::uint32_t consecutive = 0;
  std::uint32_t cooldown = 0;
  std::uint32_t ticks = 0;  // seconds since the audio pipeline started, saturating
  std::optional<std::int64_t> largest_error_ms;
  std::uint32_t late_seconds = 0;

  // At every audio pipeline start: all but the threshold back to their initial values.
  void restart();
  // An audio packet's arrival error; the second keeps the largest.
  void note_error(std::int64_t error_ms);
  // Once a second, with or without audio. The new ts-offset saturates and never goes below minus the
  // jitter latency.
  AnchorSecond step(std::uint32_t jitter_latency_ms);
  // Raises ts_offset_ns to minus the jitter latency when it is below; true when it changed. The jitter
  // buffer's timers run at latency + ts-offset after a packet's time: below 0 GStreamer's rtpjitterbuffer
  // (1.22) computes lost packets from a wrapped time (billions lost, gap events without a time).
  bool keep_within(std::uint32_t jitter_latency_ms);
};

// Sets the 64-bit "ts-offset" of "audio_jitter" when the pipeline has it.
void set_audio_ts_offset(GstElement* pipeline, std::int64_t ns);

}  // namespace tavimo::decode
