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
#include "app/decode/reception_tick.hpp"
#include "app/decode/watch_peer.hpp"
#include "app/session/reception.hpp"
#include "rtc/streams/receive_stream.hpp"

namespace tavimo::decode {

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

struct WatchLeg;

// The tick's view of a leg's peer: the peer the leg is driven through, none before the session gave it one.
class WatchTickPeer final : public TickPeer {
public:
  explicit WatchTickPeer(const WatchLeg& leg) : leg_(leg) {}
  std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const override;
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t pt) const override;
  bool request_keyframe() override;
  bool connected() const override;
  bool control_open() const override;
  bool control_channels_open() const override;
  std::expected<bool, std::string> send_control(std::span<const std::uint8_t> bytes) override;

private:
  const WatchLeg& leg_;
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

  // The tick's share: counters, clock mappings, audio anchor, playout latency, remote-control readings.
  ReceptionTickState tick;
  WatchTickPeer tick_peer{*this};
  bool decoder_given_up = false;
  bool decoded_once = false;
  bool audio_disabled = false;
  bool connected = false;
  bool fallback_asked = false;  // p2p_failed asked for this direct route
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
