#pragma once
// The 500 ms supervision of the watch legs: rates, decoded colour, stall recovery within the restart
// budget, pings in remote control, the once-per-second audio anchoring, playout latency, A/V offset
// and "receive" telemetry sample, and the drain of both pipelines' buses (popped, never waited on).
//
// How the viewing side's Reception::tick calls it: every leg holds, next to its session share
// (WatchLegCore) and its decoder state (VideoDecoderLeg), one ReceptionTickState built with the leg
// (ReceptionTickState(low_latency, now)) and a TickPeer over its peer (ClientTickPeer(*core.peer)).
// The leg's packet path keeps the state's counters (marker frames, bytes, newest RTP timestamps) and
// clock mappings (store_clock_mapping), hands each accepted audio packet's arrival error to
// state.anchor.note_error, and calls state.anchor.restart() at every audio pipeline start; a leg that
// keeps copies of its own may instead copy them into the state before each tick. In remote control the
// pong handler takes its ping out of state.control.pings, the injected-input handler appends to
// state.control.input_latency_ms, and cursor messages set state.control.cursor_known /
// cursor_shape_known. Then, every 500 ms:
//
//   std::vector<decode::TickLeg> legs;  // in table order (by stream id)
//   for (auto& [id, leg] : table) legs.push_back({leg.core, leg.media, leg.tick, leg.tick_peer});
//   decode::reception_tick(host, legs, now, hooks);
//
// It starts with host.prune_own_control_requests(), writes ViewerState and failure codes into the
// decoder status as the recovery operations do (watch_recovery.hpp), the measurements into
// core.status, copies the decoder status into core.status (sync_watched_status), queues one "receive"
// record per leg per second through host.record_telemetry, and ends with host.publish_watching_list().
// Nothing in it waits: buses are popped, queries are synchronous element queries.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/decode/decoder_selection.hpp"
#include "app/decode/lipsync.hpp"
#include "app/decode/playout.hpp"
#include "app/session/reception.hpp"
#include "core/clock.hpp"

namespace tavimo::decode {

inline constexpr std::size_t kTickPingsKept = 8;
inline constexpr std::size_t kTimelineKept = 60;

// What the tick asks of a leg's peer besides decoder choice's operations.
class TickPeer : public DecoderPeer {
public:
  virtual bool connected() const = 0;
  // The "control" channel, and both control channels, are open.
  virtual bool control_open() const = 0;
  virtual bool control_channels_open() const = 0;
  // Writes one message on "control": true when written, an error text when the write failed.
  virtual std::expected<bool, std::string> send_control(std::span<const std::uint8_t> bytes) = 0;
};

// The tick's operations on a client::Peer.
class ClientTickPeer final : public TickPeer {
public:
  explicit ClientTickPeer(client::Peer& peer) : peer_(peer) {}
  std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const override;
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t pt) const override;
  bool request_keyframe() override;
  bool connected() const override;
  bool control_open() const override;
  bool control_channels_open() const override;
  std::expected<bool, std::string> send_control(std::span<const std::uint8_t> bytes) override;

private:
  client::Peer& peer_;
};

struct TickPing {
  core::Instant at;
  std::uint32_t seq = 0;
  std::uint64_t sent_us = 0;  // wall clock, microseconds since the Unix epoch
};

// The viewer's remote-control measurements that the tick keeps.
struct ControlTickState {
  bool ever = false;  // the leg is or was in remote control (set by the tick)
  std::deque<TickPing> pings;  // oldest first, at most kTickPingsKept; the pong handler removes its own
  std::uint32_t next_ping_seq = 0;
  std::optional<core::Instant> last_ping;
  std::vector<float> input_latency_ms;  // this second's samples; the tick takes them
  // The controller reader's shared flag; null without a reader.
  std::shared_ptr<std::atomic<bool>> controller_active;
  std::uint32_t gamepads = 0;
  bool cursor_known = false;        // a cursor position arrived
  bool cursor_shape_known = false;  // a cursor shape arrived
};

// Counters of the leg's packet path.
struct ReceiveCounters {
  std::uint64_t marker_frames = 0;  // video packets with the marker bit
  std::uint64_t video_bytes = 0;    // payload + 12 per packet
  std::uint64_t audio_bytes = 0;
  std::optional<std::uint32_t> newest_video_rtp;
  std::optional<std::uint32_t> newest_audio_rtp;
};

// What the last once-per-second work measured, for the sample and the status.
struct SecondReadings {
  std::optional<std::int64_t> av_offset_ms;
  std::optional<std::int64_t> audio_backlog_ms;
  std::optional<std::int64_t> anchor_error_ms;
  std::optional<std::string> video_jitter_json;
  std::optional<JitterStats> audio_jitter;  // read once a second
  std::optional<std::uint64_t> video_latency_ms;
  std::optional<std::uint64_t> audio_latency_ms;
};

struct ReceptionTickState {
  ReceptionTickState(bool low_latency, core::Instant now)
      : anchor(low_latency), decoded_at(now), bytes_at(now), last_second(now) {}

  ReceiveCounters counters;
  std::optional<RtpClockMapping> video_mapping;
  std::optional<RtpClockMapping> audio_mapping;
  AudioAnchor anchor;
  PlayoutLatency playout;
  TroubleMeter trouble;
  ControlTickState control;
  SecondReadings second;

  // Rate windows.
  std::uint64_t decoded_then = 0;
  core::Instant decoded_at;
  std::uint64_t video_bytes_then = 0;
  std::uint64_t audio_bytes_then = 0;
  core::Instant bytes_at;
  std::uint64_t marker_frames_then = 0;
  core::Instant last_second;
};

// One leg as the tick sees it.
struct TickLeg {
  session::WatchLegCore& core;
  VideoDecoderLeg& decoder;
  ReceptionTickState& state;
  TickPeer& peer;
};

struct TickHooks {
  // The keyboard hook's counters as a JSON object; empty: "keyhook" is null (no hook on this system).
  std::function<std::string()> keyhook_counters_json;
};

void reception_tick(session::WatchHost& host, std::span<const TickLeg> legs, core::Instant now,
                    const TickHooks& hooks = {});

// Copies what decoder choice and recovery keep in the decoder status into the published entry.
void sync_watched_status(const DecoderStatus& from, session::WatchedStream& to);

// The "receive" record of a leg (without "t"): keys in byte order, from what the tick measured.
std::string receive_telemetry_sample(const TickLeg& leg, core::Instant now, session::WatchHost& host,
                                     const TickHooks& hooks);
// The timeline group of the sample, as kept in the status entry's history.
std::string receive_timeline_record(const TickLeg& leg, core::Instant now);

// The minimum latency a latency query on the pipeline reports, in whole ms; none when it fails.
std::optional<std::uint64_t> query_min_latency_ms(GstElement* pipeline);

}  // namespace tavimo::decode
