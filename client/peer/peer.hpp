#pragma once
// One WebRTC peer connection of the program with everything around the stack: its UDP sockets, the
// optional TURN client, the queues of datagrams to send, the pacer, the two control channels and the
// flags and counters the session reads. Only ever touched from the session thread.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/peer/output_drive.hpp"
#include "client/peer/send_batch.hpp"
#include "client/peer/udp_socket.hpp"
#include "core/clock.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::client {

// What the media writers hand to Peer::write_media.
struct MediaPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::uint64_t seq_no = 0;  // extended
  std::uint32_t time = 0;
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::optional<std::string> rid;  // at most 8 bytes
};

// The channel slots: 0 "control", 1 "control-lossy".
inline constexpr std::size_t kControlChannel = 0;
inline constexpr std::size_t kControlLossyChannel = 1;

// How transient send errors have gone since the Peer was made.
struct SendErrorCount {
  std::uint64_t dropped = 0;
  std::optional<Instant> last_logged;
};

class Peer {
public:
  // Binds a socket to `local` (port 0: the system picks) and builds the stack at the clock's instant;
  // with `host_candidate` the bound address is the stack's local host candidate.
  static std::expected<Peer, PeerError> create(const boost::asio::any_io_executor& executor, rtc::PeerConfig config,
                                               const rtc::SocketAddress& local, bool host_candidate,
                                               const core::Clock& clock = core::system_clock());

  Peer(Peer&&) noexcept;
  Peer& operator=(Peer&&) = delete;
  ~Peer();  // sends the TURN release request, once and without waiting

  // Signalling.
  std::expected<std::string, PeerError> create_offer(rtc::Direction direction, bool audio,
                                                     std::span<const std::uint64_t> layers);
  std::expected<std::string, PeerError> accept_offer(std::string_view offer);
  std::expected<void, PeerError> accept_answer(std::string_view answer);
  std::expected<void, PeerError> add_remote_candidate(std::string_view line);

  // Input. The canonical source when the stack took the datagram; nothing when it did not.
  std::expected<std::optional<rtc::SocketAddress>, PeerError> handle_datagram(const rtc::SocketAddress& source,
                                                                              std::span<const std::uint8_t> bytes);
  std::expected<std::optional<rtc::SocketAddress>, PeerError> receive(const rtc::SocketAddress& source,
                                                                      const rtc::SocketAddress& destination,
                                                                      std::span<const std::uint8_t> bytes);
  std::expected<void, PeerError> handle_timeout(Instant now);

  // Output: sends what is due, then the stack's next output. The datagrams of one poll leave together
  // (sendmmsg; those of one size to one destination as one segmented send); a datagram that finds the
  // send buffer full waits at most `send_limit` for room.
  boost::asio::awaitable<std::expected<PeerOutput, PeerError>> poll_output(Duration send_limit);
  void set_pacing(const std::optional<PacingConfig>& config);

  // Data and media.
  std::expected<bool, PeerError> send_data(std::size_t channel, std::span<const std::uint8_t> bytes);
  // Whether the stack's send stream took the packet (a refused write must not count as sent).
  bool write_media(bool video, const MediaPacket& packet, std::optional<std::uint64_t> abs_capture_time);
  bool write_media_plain(bool video, const MediaPacket& packet) { return write_media(video, packet, std::nullopt); }
  // Of the video stream with `rid`, or without one: the line's stream, or the simulcast layer that
  // received last.
  bool request_keyframe(std::optional<std::string_view> rid = std::nullopt);
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t pt) const;
  std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const;

  // Route and statistics.
  // Bit 0: the last datagram went through our own relay; bit 1: it came from the other side's relay.
  std::uint8_t relay_usage() const;
  bool is_relayed() const { return (relay_usage() & 2) != 0; }
  SendBacklog send_queue_snapshot();
  Duration take_longest_send_wait(Instant now);

  // Sockets: the primary first.
  std::vector<UdpSocketHandle> sockets() const;
  std::vector<rtc::SocketAddress> local_addrs() const;

  // Set-up by the session and the direct-connection preparation.
  // Once the allocation succeeded (TurnClient through turn_relay, or a scripted relay in tests).
  void set_turn(std::unique_ptr<PeerRelay> turn) { state_.turn = std::move(turn); }
  void set_second_socket(UdpSocketHandle socket, const rtc::SocketAddress& local);

  // Read by the session.
  const PeerState& state() const { return state_; }
  rtc::Rtc& stack() { return stack_; }
  const std::optional<rtc::SocketAddress>& last_remote() const { return last_remote_; }
  const std::set<rtc::SocketAddress>& remote_relay_addrs() const { return remote_relay_addrs_; }
  bool has_pending_offer() const { return pending_offer_.has_value(); }
  const SendErrorCount& send_errors() const { return send_errors_; }

private:
  Peer(rtc::Rtc stack, UdpSocketHandle socket, rtc::SocketAddress local, const core::Clock& clock);

  // Sends the poll's datagrams from the `from`-th on without waiting; where and why it stopped.
  RunStop send_unsent(std::size_t from);
  boost::asio::awaitable<std::expected<void, PeerError>> send_datagram(const rtc::SocketAddress& destination,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      Duration limit);
  const UdpSocketHandle& socket_for(const rtc::SocketAddress& destination) const;
  void collect_relay_addrs(std::string_view sdp);
  void note_send_error(const std::error_code& ec, const rtc::SocketAddress& destination);
  void release_relay();

  rtc::Rtc stack_;
  const core::Clock* clock_;
  UdpSocketHandle socket_;
  bool socket_v6_ = false;  // the sockets' families, for the mapped form of IPv4 destinations
  rtc::SocketAddress local_addr_;
  UdpSocketHandle second_socket_;
  bool second_socket_v6_ = false;
  bool gso_ = true;  // datagrams of one size to one destination leave as one segmented send
  std::optional<rtc::SocketAddress> second_local_addr_;
  PeerState state_;
  std::optional<rtc::SdpPendingOffer> pending_offer_;
  std::set<rtc::SocketAddress> remote_relay_addrs_;
  std::optional<rtc::SocketAddress> last_remote_;
  SendErrorCount send_errors_;
  struct SendScratch;  // the poll's datagrams and their sendmmsg headers, kept between polls
  std::unique_ptr<SendScratch> scratch_;
};

// The canonical relay candidate addresses of an SDP text's "a=candidate:" lines.
std::vector<rtc::SocketAddress> relay_candidate_addrs(std::string_view sdp);

}  // namespace tavimo::client
