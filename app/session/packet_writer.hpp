#pragma once
// The transmission's packet writer: each outgoing RTP payload of the publish pipeline or the mixer goes
// to the clip buffer and to the media server, with its RTP time, sequence number, counters, latency
// stamps and status refresh; the first media over the media-server route is reported to the room.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include "app/session/session_error.hpp"
#include "app/session/transmit_side.hpp"
#include "client/peer/peer.hpp"
#include "core/clock.hpp"

namespace tavimo::session {

struct SessionState;

// The reception side's name of a transmitted codec (keyframe detection, clips).
decode::VideoCodec decode_codec(settings::VideoCodec codec);

// The status is refreshed once per this many video packets handled.
inline constexpr std::uint64_t kStatusPacketStride = 50;
// Bytes of the RTP header counted with each payload.
inline constexpr std::uint64_t kRtpHeaderBytes = 12;

// What the writer asks of the peer it writes to.
class MediaWriteTarget {
public:
  virtual ~MediaWriteTarget() = default;
  virtual bool connected() = 0;
  // Whether the peer's send stream took the packet.
  virtual bool write(bool video, const client::MediaPacket& packet, std::optional<std::uint64_t> abs_capture_time) = 0;
};

class PeerWriteTarget final : public MediaWriteTarget {
public:
  explicit PeerWriteTarget(client::Peer& peer) : peer_(peer) {}
  bool connected() override { return peer_.state().connected; }
  bool write(bool video, const client::MediaPacket& packet, std::optional<std::uint64_t> abs_capture_time) override {
    return peer_.write_media(video, packet, abs_capture_time);
  }

private:
  client::Peer& peer_;
};

struct PacketWriterEnv {
  const core::Clock& clock;
  core::Duration clip_length = std::chrono::seconds(30);
  // The status's sent-packet total and dropped count changed; the UI repaints after it.
  std::function<void(std::uint64_t sent, std::uint64_t dropped)> refresh_status;
  // A finished frame's telemetry record, when the latency trace is on.
  std::function<void(std::string record)> telemetry;
};

struct PacketWriteReport {
  // The first video packet reached the media server: `route_connected` is due.
  bool first_media = false;
  // Direct connections whose first video went out with this packet, by epoch in list order.
  std::vector<std::uint64_t> newly_active;
};

// Writes one packet of the running transmission `tx`; `server` is its media-server peer, if any, and
// `direct[i]` the peer of `tx.direct[i]` (null without one).
PacketWriteReport write_outgoing_packet(TransmissionCore& tx, MediaWriteTarget* server,
                                        std::span<MediaWriteTarget* const> direct, const PacketWriterEnv& env,
                                        OutgoingPacket packet);

// abs-capture-time: NTP Q32.32, seconds since 1900 in the high half (times before 1970 give 1970).
std::uint64_t ntp_time(core::WallTime time);

// The room loop's step for one packet: the write, then `route_connected` over the media-server route.
boost::asio::awaitable<std::expected<void, SessionError>> handle_direct_leg_event(SessionState& state,
                                                                                  OutgoingPacket packet);

}  // namespace tavimo::session
