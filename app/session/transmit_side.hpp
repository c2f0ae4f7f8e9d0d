#pragma once
// The seam between the room session and the publishing side (app/capture/, above this target). The room
// loop calls a TransmitSide; the side asks the session for what it needs through a TransmitHost. Both
// live on the session thread: every operation runs on its single-threaded event loop, and the
// asynchronous ones are Asio awaitables on that loop. Nothing here blocks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/decode/common/latency_trace.hpp"
#include "app/decode/common/watch_packet_buffer.hpp"
#include "app/session/loop_channel.hpp"
#include "app/session/mixer_state.hpp"
#include "app/session/rtp_clock.hpp"
#include "app/session/session_error.hpp"
#include "app/session/socket_readers.hpp"
#include "app/session/status_cell.hpp"
#include "app/session/transmit_request.hpp"
#include "client/peer/pacer.hpp"
#include "client/peer/peer.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"
#include "protocol/client_message.hpp"
#include "protocol/color.hpp"
#include "protocol/records.hpp"
#include "protocol/server_message.hpp"
#include "rtc/config.hpp"

namespace tavimo::session {

inline constexpr std::size_t kPublishPacketQueue = 4096;
inline constexpr std::size_t kMixerPacketQueue = 256;
inline constexpr std::size_t kCursorQueue = 32;
inline constexpr std::size_t kControllerQueue = 32;
inline constexpr std::uint8_t kLightLayer = 4;

// One RTP payload from a sink of the publish pipeline or from the audio mixer.
struct OutgoingPacket {
  enum class Kind : std::uint8_t { Video, Audio };
  Kind kind = Kind::Video;
  std::uint8_t layer = 0;                      // ladder layer 0 to 3, kLightLayer for the light layer
  std::optional<std::uint64_t> frame_time;     // the buffer's PTS in nanoseconds
  std::optional<core::Instant> capture_time;   // the frame's capture on its first packet when known, else the hand-off
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::uint64_t generation = 0;                // the epoch of the pipeline that made it
  std::uint32_t rtp_time = 0;
  bool marker = false;
};

// What the cursor reader of a transmission reports (queue of kCursorQueue): a cursor_pos or cursor_shape.
using CursorUpdate = protocol::ControlMessage;

// A message of the host's virtual-controller side for one viewer (queue of kControllerQueue).
struct ControllerMessage {
  SessionId controller;
  protocol::ControlMessage message;
};

// The layer a direct viewer receives: a ladder layer 0 to 3, or the light layer; changed only at a keyframe.
struct ViewerLayer {
  std::uint8_t layer = 0;  // 0..3, or kLightLayer

  bool operator==(const ViewerLayer&) const = default;
};

// One viewer served directly by the host (a room without a media server).
struct DirectConnection {
  std::uint64_t epoch = 0;  // the route's epoch; also the datagram key Leg::direct(epoch)
  SessionId viewer;
  std::optional<client::Peer> peer;
  SocketReaders readers;
  core::Instant set_up_at{};
  bool connected = false;
  bool failed = false;
  bool reported = false;                  // route_connected sent
  bool pipeline_started = false;          // the answer started the publish pipeline
  ViewerLayer layer;                      // the layer it receives
  std::optional<ViewerLayer> wanted_layer;  // switched to at the next keyframe of that layer
  std::optional<std::uint32_t> max_height;  // the viewer's request
  std::array<std::uint64_t, 5> seq_bases{};  // per layer (ladder and light)
  std::uint64_t packets_sent = 0;
  // The packet writer's: sequence counters of this viewer's streams, and the payload types its answer
  // negotiated (none: that kind is not sent to it).
  std::uint64_t video_seq = 0;
  std::uint64_t audio_seq = 0;
  std::optional<std::uint8_t> ladder_pt;
  std::optional<std::uint8_t> light_pt;
  std::optional<std::uint8_t> audio_pt;
  std::optional<bool> relay_path;  // known once its first media was reported
};

// A direct connection that failed: its epoch and the peer's error text.
struct FailedDirect {
  std::uint64_t epoch = 0;
  std::string reason;
  bool operator==(const FailedDirect&) const = default;
};

// One message of a pipeline's bus, released with the last copy.
using BusMessage = std::shared_ptr<GstMessage>;
inline BusMessage adopt_bus_message(GstMessage* message) {
  return BusMessage(message, [](GstMessage* m) { gst_message_unref(m); });
}

enum class RouteKind : std::uint8_t { None, Pending, Direct, MediaServer };

// The session's share of the one running transmission: its routes, peers and counters. The session's
// negotiation and packet writer read and write it; the transmit side keeps it current.
struct TransmissionCore {
  TransmitRequest request;  // as started, kept for a resume
  RouteKind route = RouteKind::None;
  std::uint64_t route_epoch = 0;

  // What a new media-server peer is built from (the transmit side sets them at the start; without them
  // the request's codec and audio choice hold).
  std::optional<settings::VideoCodec> codec;
  std::optional<settings::VideoCodec> light_codec;  // with a light layer
  std::optional<bool> audio;
  bool main10 = false;  // PQ or HLG transfer
  std::optional<client::PacingConfig> pacing;
  // Bumped by each media-server route that builds a peer; an outcome of an older one is stale.
  std::uint64_t route_attempt = 0;

  // Media server.
  std::optional<client::Peer> peer;
  SocketReaders readers;
  bool connected = false;
  bool video_negotiated = false;
  bool audio_negotiated = false;
  std::optional<std::uint8_t> video_pt;
  std::optional<std::uint8_t> audio_pt;
  std::optional<std::uint8_t> light_pt;
  std::vector<protocol::Layer> offered_layers;
  std::vector<std::string> rids;
  std::array<std::uint64_t, 4> seq_bases{};
  std::uint64_t audio_seq_base = 0;

  // Direct viewers.
  std::vector<DirectConnection> direct;
  std::vector<std::pair<std::uint64_t, SessionId>> pending_direct;  // epoch, viewer

  // Outgoing packets: the publish pipeline's and the mixer's queues (producers on other threads wake the
  // room loop through TransmitHost::waker). Replaced with the pipeline; closed senders show as closed.
  core::Receiver<OutgoingPacket> packets;
  core::Receiver<OutgoingPacket> mixer_packets;
  bool has_mixer = false;

  // Clip history of the transmission.
  decode::WatchPacketBuffer clip;
  std::uint64_t clip_generation = 0;
  std::uint16_t audio_seq = 0;
  std::uint64_t pipeline_generation = 0;

  // Counters.
  std::array<std::uint64_t, 4> video_packets{};
  std::uint64_t light_packets = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t audio_packets = 0;
  std::uint64_t audio_bytes = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool first_media = false;
  std::uint64_t video_handled = 0;  // written, dropped or taken by no destination: paces the status

  // Timing: the RTP clocks of the outgoing streams (made at the first packet), the frame whose capture
  // time rides in the abs-capture-time extension, and the pipeline's host latency trace.
  std::optional<RtpClockMapper> rtp_clocks;
  std::optional<std::uint64_t> abs_frame_time;
  std::optional<std::uint64_t> abs_capture_ntp;
  std::shared_ptr<decode::HostLatencyTrace> latency_trace;

  std::uint64_t publication_id = 0;
  bool direct_notice = false;

  // Since when a player holding the keyboard or the mouse drives the screen (the session keeps it).
  std::optional<core::Instant> controlled_since;
};

// The outcome of a mixer configuration command.
struct MixerCommandOutcome {
  enum class Kind : std::uint8_t { Dropped, Unavailable, Applied };
  Kind kind = Kind::Dropped;
  std::string text;               // Unavailable: what is missing
  settings::MixerConfig applied;  // Applied: the merged configuration now in force
};

// Why the egress bitrate was limited, and to how many kbit/s.
enum class EgressLimit : std::uint8_t { Configured, DirectViewers, Estimate };

// What the publishing side asks of the session.
class TransmitHost {
public:
  virtual ~TransmitHost() = default;

  // The session thread's event loop and the injected clock.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual const core::Clock& clock() const = 0;
  // A session line: logged at info, appended to the status log, repainted.
  virtual void post_line(std::string text) = 0;
  // One message to the room server, within 5 s (WsClosed when not connected).
  virtual boost::asio::awaitable<std::expected<void, SessionError>> send_to_server(protocol::ClientMessage message) = 0;
  // Whether the signalling websocket is open.
  virtual bool websocket_open() const = 0;
  // The status cell's writer for the updates of session_updates.hpp; call repaint_now() after each.
  virtual StatusWriter& status() = 0;
  virtual void repaint_now() = 0;
  // Callable from any thread: asks the UI for a redraw soon (preview frames).
  virtual std::function<void()> repaint_soon() = 0;
  // Callable from any thread: wakes the room loop after an item went into a packet, bus or cursor queue.
  virtual std::function<void()> waker() = 0;
  // "{} ({})" with the member's name and id, or "membro {}".
  virtual std::string member_label(SessionId session) = 0;
  // The own session id while in a room.
  virtual std::optional<SessionId> own_session() const = 0;
  // Reader tasks for a peer's sockets, feeding the room loop's datagram queue.
  virtual SocketReaders spawn_socket_readers(std::vector<client::UdpSocketHandle> sockets, Leg leg) = 0;
  // The stack configuration of a media peer (codecs, extensions, statistics).
  virtual rtc::PeerConfig rtc_media_config() = 0;
  // The room server's address that answered the join, when known (local address discovery).
  virtual std::optional<rtc::SocketAddress> server_address() const = 0;
  // Media over IPv6 failed once; new legs take IPv4.
  virtual bool media_ipv4_only() const = 0;
  // Senders of the cursor-update and controller-message queues, for the reader threads of a transmission.
  virtual LoopSender<CursorUpdate> cursor_sender() = 0;
  virtual LoopSender<ControllerMessage> controller_sender() = 0;
  // Runs `work` on the blocking pool and resumes on the session thread when it is done.
  virtual boost::asio::awaitable<void> run_blocking(std::function<void()> work) = 0;
  // The control idle limit in force (zero: never).
  virtual core::Duration control_idle_limit() const = 0;
  // Players of the own stream as this host granted them (the server's list cut down to the grants).
  virtual std::vector<protocol::Player> own_players() const = 0;
  // A telemetry record (compact JSON) for the telemetry log.
  virtual void record_telemetry(std::string record) = 0;
  // Asks the system for a 1 ms timer period; the returned handle gives it back when dropped.
  virtual std::shared_ptr<void> raise_timer_resolution() = 0;
  // Direct connections failed: the session removes them, posts a line for each and sends `p2p_failed`, so
  // the server can route those viewers through the media server. A failed send is returned.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> fall_back_to_sfu(
      std::vector<FailedDirect> failed) = 0;
};

// The publishing side, as the room loop and the command handling call it. One per session; it holds at
// most one running transmission.
class TransmitSide {
public:
  virtual ~TransmitSide() = default;

  // The running transmission's session share; null without a transmission.
  virtual TransmissionCore* core() = 0;
  bool transmitting() { return core() != nullptr; }

  // Builds and starts the pipeline and the leg and sends `publish`; the status then shows Transmitting.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> start_transmission(TransmitRequest request,
                                                                                       protocol::ColorSpec color) = 0;
  // Stops and drops the leg (unpublish when asked and connected), clears the status, posts "transmissão parada".
  virtual boost::asio::awaitable<void> stop_transmission(bool send_unpublish) = 0;
  // The colour a request transmits: a monitor not in HDR falls back to SDR.
  virtual protocol::ColorSpec effective_stream_color(const TransmitRequest& request) = 0;
  // A start asked by the user, adjusted to its target (a camera has no overlay, height limit or sound).
  virtual TransmitRequest effective_transmit_options(TransmitRequest request) { return request; }

  // Handles what the transmission's peers produced since the last call; the next instant they need a call.
  virtual boost::asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event() = 0;
  // The 500 ms work; the controller's inactivity once it reached the non-zero idle limit.
  virtual std::optional<core::Duration> periodic_tick(core::Instant now) = 0;
  // Writes control bytes to one controller (direct channels, else relay-framed via the media server);
  // false when nothing was written.
  virtual std::expected<bool, client::PeerError> send_to_controller(SessionId controller, bool lossy,
                                                                     std::span<const std::uint8_t> bytes) = 0;

  // The media-server answer: applies it and sets the negotiated payload types.
  virtual std::expected<void, SessionError> answer_accepted(std::string_view sdp) = 0;
  // A direct viewer's answer; true when the publish pipeline still has to be started.
  virtual std::expected<bool, SessionError> answer_accepted_direct(std::uint64_t epoch, std::string_view sdp) = 0;
  // Sets the publish pipeline PLAYING and hands its bus to the room loop.
  virtual std::expected<void, SessionError> start_pipeline() = 0;
  // The next message of the publish pipeline's bus, when one is queued (the room loop's bus branch);
  // none also when the pipeline has no bus stream.
  virtual std::optional<BusMessage> try_take_bus_message() = 0;
  virtual bool has_bus() = 0;

  // Live changes and the host's own changes.
  virtual void request_live_change(std::uint64_t publication, std::uint64_t revision, TransmitRequest request) = 0;
  virtual void cancel_live_change() = 0;
  // Follows up a live change (every turn of the room loop); nothing when none is under way. At a swap,
  // the new pipeline's packets of its preparation, for the packet writer in their order.
  virtual boost::asio::awaitable<std::vector<OutgoingPacket>> advance_live_change() = 0;
  virtual void confirm_live_change(const protocol::PublicationState& state) = 0;
  virtual void apply_live_change(std::uint64_t publication_id, std::uint64_t request_id, std::string reason) = 0;
  virtual void switch_monitor(std::int8_t step) = 0;
  virtual boost::asio::awaitable<void> restart_capture(std::string reason) = 0;
  // Remembers the user's cursor choice for when remote control ends.
  virtual void set_cursor_choice(bool show_cursor) = 0;

  // Remote control of the own stream.
  virtual boost::asio::awaitable<std::expected<void, SessionError>> panic_revoke_control() = 0;
  // The own stream's players changed (already cut down to this host's grants).
  virtual boost::asio::awaitable<void> players_changed(std::vector<protocol::Player> players) = 0;
  virtual boost::asio::awaitable<void> set_capture_cursor_visible(bool remote_controlled) = 0;
  virtual void ensure_cursor_reader() = 0;
  // Stops and joins the cursor reader, when one runs.
  virtual void stop_cursor_reader() = 0;
  virtual void reset_virtual_pads() = 0;
  // The idle limit ran out: releases every key and button the controller still holds and restarts its
  // idle time at `now`.
  virtual void release_idle_controller(core::Instant now) = 0;

  // Direct viewers.
  virtual void note_direct_watchers() = 0;
  virtual std::optional<std::pair<EgressLimit, std::uint32_t>> clamp_egress_bitrate() = 0;
  virtual void select_viewer_layer(std::uint64_t epoch, std::optional<std::uint32_t> max_height) = 0;

  // Audio.
  virtual MixerCommandOutcome set_mixer(std::uint64_t mixer, std::uint64_t revision, settings::MixerConfig config) = 0;
  virtual void set_transmit_muted(bool muted) = 0;
  // The mixer's published state when its version moved since the last call.
  virtual std::optional<MixerStatus> take_mixer_status() = 0;
  // Keeps the mixer's target, audio and live flags in step with the transmission (every room-loop pass).
  virtual void sync_mixer_request() {}
};

using TransmitSideFactory = std::function<std::unique_ptr<TransmitSide>(TransmitHost& host)>;

}  // namespace tavimo::session
