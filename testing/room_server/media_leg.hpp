#pragma once
// One media leg of the forwarder: a client::Peer that answered one offer, on its own loopback UDP socket,
// driven on the server's event loop by a socket reader and an output drive. Its events go to a handler;
// everything else is asked of it by the plane.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "rtc/config.hpp"
#include "rtc/net/address.hpp"
#include "rtc/rtc.hpp"
#include "testing/room_server/forwarder.hpp"

namespace tavimo::client {
class Peer;
}

namespace tavimo::room_server {

struct LegCounters {
  std::uint64_t packets_in = 0;         // RTP received from the client
  std::uint64_t packets_out = 0;        // RTP written towards the client
  std::uint64_t writes_refused = 0;     // the send stream did not take a packet
  std::uint64_t keyframe_requests = 0;  // PLIs sent towards the client
  std::uint64_t dropped = 0;            // datagrams dropped on purpose (scripted loss, media cut)
  std::uint64_t control_in = 0, control_out = 0;
};

// The program's codec table: peer_config with video retransmission (it carries the H.265 Main 10 entry);
// audio without NACK or RTX, which the forwarder cannot repair.
rtc::PeerConfig media_leg_config();

class MediaLeg : public std::enable_shared_from_this<MediaLeg> {
public:
  using EventHandler = std::function<void(MediaLeg&, rtc::Event&)>;
  using ClosedHandler = std::function<void(MediaLeg&, const std::string& reason)>;

  // Binds a socket on `local` (port 0: the system picks); its address is the leg's host candidate.
  static std::expected<std::shared_ptr<MediaLeg>, std::string> create(const boost::asio::any_io_executor& executor,
                                                                     const core::Clock& clock, LegId id,
                                                                     const rtc::SocketAddress& local);
  ~MediaLeg();
  MediaLeg(const MediaLeg&) = delete;
  MediaLeg& operator=(const MediaLeg&) = delete;

  LegId id() const { return id_; }
  // The answer to the client's offer.
  std::expected<std::string, std::string> accept_offer(std::string_view offer);
  std::expected<void, std::string> add_remote_candidate(std::string_view line);

  // Starts the reader and the drive; events and the end come to the handlers until stop().
  void start(EventHandler on_event, ClosedHandler on_closed);
  // Ends the reader and the drive at their next wake-up; no handler is called after it.
  void stop();
  bool running() const { return running_; }

  bool write(const ForwardedPacket& packet);
  // A PLI on the receive stream of the video line's rid.
  bool request_keyframe(const std::optional<std::string>& rid);
  // Tells the publisher the most it may send (REMB on the video line).
  bool limit_bitrate(double bps);
  // On "control" (0) or "control-lossy" (1); false when that channel is not open.
  bool send_control(std::size_t channel, std::span<const std::uint8_t> bytes);
  // Which control slot a channel id is, if any.
  std::optional<std::size_t> control_slot(rtc::ChannelId id) const;

  // What the answer negotiated.
  std::optional<rtc::Mid> video_mid() const;
  std::optional<rtc::Mid> audio_mid() const;
  std::vector<std::string> video_recv_rids() const;
  std::vector<rtc::PayloadParams> payloads() const;
  bool connected() const;
  std::optional<rtc::SocketAddress> local_addr() const;

  // Scripting: the next `count` RTP datagrams of that kind the client sends are lost on the way in.
  void drop_inbound(bool video, std::uint64_t count);
  // Media cut silently: every datagram in is dropped and nothing more is written; no message says so.
  void cut() { cut_ = true; }
  bool is_cut() const { return cut_; }

  // Measuring: for each packet written, the time from its arrival to the end of the send that carried it.
  void set_delay_probe(std::vector<core::Duration>* delays) { delays_ = delays; }

  const LegCounters& counters() const { return counters_; }
  client::Peer& peer() { return *peer_; }

private:
  MediaLeg(LegId id, const core::Clock& clock, std::unique_ptr<client::Peer> peer, const boost::asio::any_io_executor& executor);
  struct Loop;
  bool drop(std::span<const std::uint8_t> datagram);
  void wake();

  LegId id_;
  const core::Clock* clock_;
  std::unique_ptr<client::Peer> peer_;
  std::unique_ptr<Loop> loop_;
  EventHandler on_event_;
  ClosedHandler on_closed_;
  bool running_ = false;
  bool cut_ = false;
  std::uint64_t drop_video_ = 0, drop_audio_ = 0;
  LegCounters counters_;
  std::vector<core::Duration>* delays_ = nullptr;
  std::vector<Instant> unsent_;  // arrivals of packets written since the last send
};

}  // namespace tavimo::room_server
