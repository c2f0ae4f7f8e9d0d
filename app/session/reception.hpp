#pragma once
// The seam between the room session and the viewing side (app/decode/, above this target). The viewing
// side implements Reception and owns the watch-leg table; each of its legs carries a WatchLegCore, the
// share the session's negotiation, commands and input forwarding read and write. What the viewing side
// asks of the session comes through a WatchHost. Everything runs on the session thread's single-threaded
// event loop; the asynchronous operations are Asio awaitables on it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/decode/common/watch_packet_buffer.hpp"
#include "app/session/loop_channel.hpp"
#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "app/session/session_status.hpp"
#include "app/session/socket_readers.hpp"
#include "app/session/status_cell.hpp"
#include "client/peer/peer.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"
#include "core/ring_queue.hpp"
#include "protocol/client_message.hpp"
#include "protocol/records.hpp"
#include "rtc/config.hpp"

namespace tavimo::session {

inline constexpr std::size_t kSentInputsKept = 512;

// One input written to the host, kept to match the host's `injected` acknowledgement.
struct SentInput {
  core::Instant at;
  std::uint32_t seq = 0;
  std::uint64_t sent_us = 0;  // wall clock, microseconds since the Unix epoch
};

// Present while the local user controls or plays on the stream: created empty at the grant, dropped when
// control ends.
struct WatchControlRecord {
  ControlMode mode = ControlMode::Control;
  protocol::ControlPermissions permissions;
  bool asked = false;               // this viewer asked for the control it holds
  std::shared_ptr<void> gamepad_reader;  // the game-controller reader while it runs
  std::uint32_t next_input_seq = 0;  // wraps
  std::deque<SentInput> sent_inputs;  // oldest first, at most kSentInputsKept
  std::uint64_t inputs_sent = 0;
};

// The leg's control record into its published status (mode, permissions, asked); cleared without one.
inline void copy_control_record(WatchedStream& status, const std::optional<WatchControlRecord>& control) {
  if (control) {
    status.control = control->mode;
    status.control_permissions = control->permissions;
    status.control_asked = control->asked;
  } else {
    status.control.reset();
    status.control_permissions.reset();
    status.control_asked = false;
  }
}

// A direct route handed to a watch leg before its connection is up.
struct PendingDirect {
  std::vector<protocol::IceServer> ice_servers;
  core::Instant route_at;
  std::uint64_t epoch = 0;
  SessionId publisher;
  bool reported = false;  // route_connected or p2p_failed sent
};

// The session's share of one watch leg.
struct WatchLegCore {
  std::uint64_t stream = 0;
  std::optional<std::uint64_t> epoch;    // of the route in use
  std::optional<std::uint64_t> attempt;  // the watch attempt, while the room sends reception updates
  std::optional<client::Peer> peer;
  SocketReaders readers;
  std::optional<PendingDirect> pending_direct;
  bool direct_up = false;
  std::string route_label;
  // Names the media-server route whose peer is being prepared; an outcome for another is stale.
  std::uint64_t route_attempt = 0;
  // The publisher, to find its stream again after a reconnect.
  std::string identity_key;
  std::string publisher_name;
  core::Instant began{};
  bool remote_control_mode = false;
  // What the user chose; the viewing side applies volume and mute to its audio pipeline.
  float volume = 1.0f;
  bool muted = false;
  std::optional<std::uint32_t> max_height;
  std::optional<WatchControlRecord> control;
  decode::WatchPacketBuffer clip;
  // The entry the session publishes in SessionStatus::watching.
  WatchedStream status;
};

// A watched stream whose publisher left or lost its media server, kept up to 150 s for a resume.
struct PendingWatch {
  WatchedStream status;  // its state set to Waiting with the publisher's name
  std::string identity_key;
  std::string publisher_name;
  core::Instant began{};
  core::Instant parked_at{};
  std::uint64_t stream = 0;
  // The id the stream was watched under before it came back under `stream` (0: the same).
  std::uint64_t previous_stream = 0;
  float volume = 1.0f;
  bool remote_control_mode = false;
  bool muted = false;
};

inline constexpr auto kPendingWatchKept = std::chrono::seconds(150);

// What the viewing side asks of the session.
class WatchHost {
public:
  virtual ~WatchHost() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  virtual const core::Clock& clock() const = 0;
  // One message to the room server, within 5 s (WsClosed when not connected).
  virtual boost::asio::awaitable<std::expected<void, SessionError>> send_to_server(protocol::ClientMessage message) = 0;
  // Whether the signalling websocket is open (an unwatch is sent only then).
  virtual bool websocket_open() const = 0;
  // A session line: logged at info, appended to the status log, repainted.
  virtual void post_line(std::string text) = 0;
  virtual std::string member_label(SessionId session) = 0;
  virtual std::optional<SessionId> own_session() const = 0;
  // The status cell's writer for the updates of session_updates.hpp; call repaint_now() after each.
  virtual StatusWriter& status() = 0;
  virtual void repaint_now() = 0;
  // Callable from any thread: the decoders call it for decoded frames.
  virtual std::function<void()> repaint_soon() = 0;
  // Callable from any thread: wakes the room loop.
  virtual std::function<void()> waker() = 0;
  // Rebuilds SessionStatus::watching from the legs and the pending watches, then repaints.
  virtual void publish_watching_list() = 0;
  // The pruning of the own control requests that opens every reception tick (one update when any exist).
  virtual void prune_own_control_requests() = 0;
  // Reader tasks for a peer's sockets, feeding the room loop's datagram queue.
  virtual SocketReaders spawn_socket_readers(std::vector<client::UdpSocketHandle> sockets, Leg leg) = 0;
  // The local address a new peer binds to (choose_local_address toward the room server).
  virtual boost::asio::awaitable<std::expected<rtc::IpAddress, std::error_code>> discover_local_address(
      std::vector<protocol::IceServer> ice_servers) = 0;
  virtual rtc::PeerConfig rtc_media_config() = 0;
  virtual bool media_ipv4_only() const = 0;
  // The clip length for the clip buffers.
  virtual core::Duration clip_length() const = 0;
  // Counts one more resumed watch and gives the new count.
  virtual std::uint64_t next_resume_event() = 0;
  // A sender of the remote-input queue (the viewer's controller reader).
  virtual LoopSender<RemoteInputBatch> input_sender() = 0;
  // A telemetry record (compact JSON) for the telemetry log.
  virtual void record_telemetry(std::string record) = 0;
  // The host statistics of a control channel as their telemetry JSON.
  virtual std::string host_stats_json(const protocol::HostStatsWindow& stats) = 0;
  // Asks the system for a 1 ms timer period; the returned handle gives it back when dropped.
  virtual std::shared_ptr<void> raise_timer_resolution() = 0;
  // What the room announces of a stream: low latency, and its colour.
  virtual bool stream_low_latency(std::uint64_t /*stream*/) const { return false; }
  virtual protocol::ColorSpec stream_color(std::uint64_t /*stream*/) const { return {}; }
};

// The viewing side, as the room loop, the commands and the server messages call it. It owns the watch
// legs, keyed by stream id.
class Reception {
public:
  virtual ~Reception() = default;

  // The session's share of a leg; null when the stream is not watched.
  virtual WatchLegCore* leg(std::uint64_t stream) = 0;
  // The watched streams, in no particular order.
  virtual std::vector<std::uint64_t> streams() const = 0;

  // Refuses the own stream and one already watched, builds the leg and sends `watch`.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> start_watching(std::uint64_t stream,
                                                                                    bool remote_control_mode) = 0;
  // Watches a pending record's stream again and restores its volume, mute, layer choice and start instant.
  virtual boost::asio::awaitable<void> resume_watching(PendingWatch pending) = 0;
  // Sends `unwatch` when asked and open, drops the leg, updates the status, posts "parou de assistir {}".
  virtual boost::asio::awaitable<void> stop_watching(std::uint64_t stream, bool send_unwatch) = 0;
  // stop_watching without unwatch for every leg, one after the other.
  virtual boost::asio::awaitable<void> stop_all_watching() = 0;
  // Drops a leg without messages or lines (parking; the caller updates the status).
  virtual void drop_leg(std::uint64_t stream) = 0;

  // Handles what the leg's peer produced (it may send to the server); the next instant it needs a call.
  virtual boost::asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event(
      std::uint64_t stream) = 0;
  // Releases every leg's due reorder-buffer packets into its decoder.
  virtual void release_due(core::Instant now) = 0;
  // The earliest instant a reorder buffer releases packets.
  virtual std::optional<core::Instant> next_deadline() const = 0;
  // The 500 ms supervision of the legs.
  virtual boost::asio::awaitable<void> tick(core::Instant now) = 0;

  // The user asked for a new reception of the stream ("Tentar novamente").
  virtual boost::asio::awaitable<void> retry(std::uint64_t stream) = 0;
  // The leg's volume or mute changed in its core: applies them to its audio pipeline.
  virtual void audio_changed(std::uint64_t stream) = 0;
};

using ReceptionFactory = std::function<std::unique_ptr<Reception>(WatchHost& host)>;

}  // namespace tavimo::session
