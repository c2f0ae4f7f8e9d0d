#pragma once
// The viewer side of one watched stream: the session's share (its peer, clip buffer and status entry),
// the decoder state with its pipelines, and what the packet path and the tick keep between calls.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/decode/decoder_selection.hpp"
#include "app/decode/watch_peer.hpp"
#include "app/session/reception.hpp"
#include "rtc/streams/receive_stream.hpp"

namespace tavimo::decode {

inline constexpr std::size_t kPendingPingsKept = 8;

// A ping written on the "control" channel and not answered yet.
struct PendingPing {
  core::Instant at;
  std::uint32_t seq = 0;
  std::uint64_t sent_us = 0;  // wall clock, microseconds since the Unix epoch
};

// The viewer's share of remote control: present while the session holds a control record for the leg.
struct WatchRemoteControl {
  std::deque<PendingPing> pings;        // oldest first, at most kPendingPingsKept
  std::vector<float> input_latency_ms;  // samples of the current tick
  std::uint32_t next_ping_seq = 0;
  std::optional<core::Instant> last_ping;
};

// The host's pointer as its last cursor messages described it.
struct WatchCursor {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool visible = false;
  bool showing = false;
  std::shared_ptr<const protocol::ControlMessage::CursorShape> shape;  // read by the UI
};

// The game-controller vibration of the viewer's own controller.
class PadVibration {
public:
  virtual ~PadVibration() = default;
  virtual void set_pad_vibration(std::uint8_t pad, std::uint8_t large_motor, std::uint8_t small_motor) = 0;
};

struct WatchLeg {
  // `core.status` is the entry the session publishes; `media.status` the decoder's working fields,
  // copied into it by sync_status.
  WatchLeg(session::WatchLegCore core, LegClock clock, core::Instant now);
  // Releases the peer first, then the video and audio pipelines, the direct route, and the rest.
  ~WatchLeg();
  WatchLeg(const WatchLeg&) = delete;
  WatchLeg& operator=(const WatchLeg&) = delete;

  std::uint64_t stream() const { return core.stream; }
  bool low_latency() const { return media.clock.low_latency(); }

  session::WatchLegCore core;
  VideoDecoderLeg media;
  bool low_latency_request = false;
  std::string publisher_label;  // member_label of the stream, for lines

  // Video.
  bool decoder_given_up = false;
  bool decoded_once = false;
  std::optional<std::uint32_t> newest_video_rtp;
  std::uint64_t video_frames = 0;  // packets with the marker bit
  std::uint64_t video_bytes = 0;   // payload + 12 per packet
  std::uint64_t frames_seen_by_tick = 0;  // the decoded-frame count at the last tick
  // Audio.
  bool audio_disabled = false;
  std::optional<std::uint32_t> newest_audio_rtp;
  std::uint64_t audio_bytes = 0;
  // Sender clocks of video and audio (never with rate 0), and the largest audio arrival error (ms) of
  // the current second.
  std::optional<rtc::SenderClock> video_mapping;
  std::optional<rtc::SenderClock> audio_mapping;
  std::optional<std::int64_t> largest_arrival_error_ms;

  // Connection and route.
  bool connected = false;
  bool fallback_asked = false;  // p2p_failed asked for this direct route
  // Remote control: whether the leg ever had a control record, and the viewer's share while it has one.
  bool ever_controlled = false;
  std::optional<WatchRemoteControl> remote;
  std::optional<WatchCursor> cursor;

  // The peer as the leg drives it (an adapter over core.peer, or a test's scripted one).
  WatchPeer* peer = nullptr;
  std::unique_ptr<ClientWatchPeer> own_peer_view;
  // Reused by the packet path: the packets a push releases.
  std::vector<RtpBytes> released;
};

// Copies the decoder's working fields into the published status entry.
void sync_status(WatchLeg& leg);

}  // namespace tavimo::decode
