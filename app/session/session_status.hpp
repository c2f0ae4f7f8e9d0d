#pragma once
// The one shared value through which the room session shows what it does: the room, the own
// transmission, the watched streams, the log. The session thread alone writes it (session_updates.hpp);
// the window and the headless drivers copy it.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/decode/common/frame_slot.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/decode/common/percentiles.hpp"
#include "app/session/mixer_state.hpp"
#include "app/session/state_names.hpp"
#include "app/session/transmit_request.hpp"
#include "core/clock.hpp"
#include "protocol/color.hpp"
#include "protocol/control.hpp"
#include "protocol/enums.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::session {

using protocol::SessionId;

enum class SessionPhase : std::uint8_t { Idle = 0, Connecting = 1, InRoom = 2, Reconnecting = 3, Transmitting = 4 };

// A member as the room lists it (without the supervisor flag).
struct MemberStatus {
  std::string name;
  std::optional<std::string> device_tag;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  SessionId session;
  bool guest = false;
  std::optional<protocol::ClientKind> client;

  bool operator==(const MemberStatus&) const = default;
};

struct StreamWatchersEntry {
  std::uint64_t stream = 0;
  std::vector<SessionId> watchers;

  bool operator==(const StreamWatchersEntry&) const = default;
};

// Another member asks to control this member's screen.
struct ControlRequestEntry {
  SessionId session;
  protocol::ControlKind kind = protocol::ControlKind::Control;

  bool operator==(const ControlRequestEntry&) const = default;
};

// A control request this member sent and that is still open.
struct OwnControlRequest {
  core::Instant sent_at;
  std::uint64_t stream = 0;
  protocol::ControlKind kind = protocol::ControlKind::Control;

  bool operator==(const OwnControlRequest&) const = default;
};

struct StreamPlayersEntry {
  std::vector<protocol::Player> players;
  std::uint64_t stream = 0;
  std::uint64_t grant = 0;

  bool operator==(const StreamPlayersEntry&) const = default;
};

// A watch resumed after a reconnect.
struct WatchResume {
  std::uint64_t seq = 0;    // resumed watches counted so far, this one included
  std::uint64_t value = 0;  // what the resuming side attaches
  std::uint64_t stream = 0;

  bool operator==(const WatchResume&) const = default;
};

// The last WHIP token; the token is a secret: shown only where the user copies it, never logged.
struct WhipTokenStatus {
  std::string token;
  std::string endpoint;
  core::Instant expires_at;

  bool operator==(const WhipTokenStatus&) const = default;
};

struct ReconnectStatus {
  std::string reason;
  std::optional<core::Instant> next_try;
  std::uint32_t attempt = 1;
  bool resume_transmission = false;

  bool operator==(const ReconnectStatus&) const = default;
};

// The transmit request in force.
struct PublicationStatus {
  TransmitRequest request;

  bool operator==(const PublicationStatus&) const = default;
};

struct LiveChangeResult {
  std::optional<std::string> message;
  std::uint64_t request_id = 0;

  bool operator==(const LiveChangeResult&) const = default;
};

// Egress statistics of one simulcast layer.
struct LayerStats {
  std::optional<float> rtt_ms;
  std::optional<float> loss_pct;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint64_t nacks = 0;
  std::uint64_t retransmitted = 0;

  bool operator==(const LayerStats&) const = default;
};

// Present while this member transmits.
struct TransmissionStatus {
  std::optional<std::uint64_t> control_idle_secs;
  std::string codec;  // "H.264", "H.265", "VP9", "AV1", "VP8"
  std::optional<decode::LatencySummary> latency;
  protocol::ColorSpec color_intended;
  std::optional<protocol::ColorSpec> color_detected;
  std::optional<float> rtt_ms;
  std::optional<float> loss_pct;
  std::optional<float> send_wait_ms;
  std::optional<core::Instant> stats_at;
  std::uint64_t nacks = 0;
  std::uint64_t plis = 0;
  std::map<std::string, LayerStats> per_layer;  // by rid
  std::uint64_t inputs_injected = 0;
  std::uint64_t input_unexpected = 0;
  std::uint64_t input_denied = 0;
  std::uint64_t keys_held = 0;
  std::uint64_t buttons_held = 0;
  std::uint64_t input_blocked = 0;
  std::uint64_t input_self_blocked = 0;
  std::uint64_t input_self_filtered = 0;
  std::uint32_t target_fps = 0;
  std::uint32_t width = 0;  // encoded size, 0 until known
  std::uint32_t height = 0;
  std::uint8_t mode = 0;              // 0 share, 1 remote control
  std::uint8_t virtual_gamepad = 255;  // 255 none, 0 ready, 1 failed
  std::uint8_t gamepads = 0;
};

// The remote-control block of a watched stream, as the viewer measures it.
struct WatchControlStatus {
  std::optional<float> ping_rtt_ms;
  std::optional<std::int64_t> clock_offset_us;
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs_received = 0;
  std::uint64_t inputs_sent = 0;
  std::uint64_t inputs_injected = 0;
  std::uint64_t input_refusals = 0;
  std::optional<std::string> last_refusal;
  std::optional<core::Instant> last_refusal_at;
  bool channels_open = false;
  bool input_blocked = false;
  bool cursor_visible = false;
  bool cursor_showing = false;
  std::uint16_t cursor_shape_id = 0;
  bool controller_active = false;
  std::optional<std::string> controller_fault;
  std::optional<decode::Percentiles> input_latency;
  std::optional<protocol::HostStatsWindow> host_stats;
  std::optional<core::Instant> host_stats_at;
};

// Packets the video jitter buffer declared lost and that came too late.
struct VideoBufferCounts {
  std::uint64_t lost = 0;
  std::uint64_t late = 0;

  bool operator==(const VideoBufferCounts&) const = default;
};

// The host's pointer on a watched stream: its position in 65535ths of the captured monitor, once one
// arrived; its last shape; whether the host shows it, and whether it is shown but off the captured area.
struct HostCursorStatus {
  std::optional<std::pair<std::uint16_t, std::uint16_t>> position;
  std::shared_ptr<const protocol::ControlMessage::CursorShape> shape;
  bool shown = false;
  bool off_monitor = false;
};

// One watched stream (also a parked watch or one waiting to be resumed), built by the watch leg. The
// frame slot and the latency trace are shared with the decoder, which fills them on its own threads.
struct WatchedStream {
  std::uint64_t stream = 0;
  std::string publisher;  // the member label of the stream's publisher
  ViewerState state;
  std::optional<std::string_view> failure_code;
  std::optional<std::string> decoder;
  std::optional<std::string> codec;
  std::optional<protocol::ColorSpec> color_announced;
  std::optional<protocol::ColorSpec> color_decoded;
  std::optional<std::uint32_t> layer_height;      // the layer received now
  std::vector<std::uint32_t> layer_heights;       // the layers the stream offers
  std::optional<std::uint32_t> max_height;        // the user's choice; none = automatic
  float volume = 1.0f;
  bool muted = false;
  bool low_latency = false;
  bool remote_control_mode = false;
  bool audio_started = false;
  std::uint64_t generation = 0;
  std::uint64_t seconds_watched = 0;
  std::uint64_t seconds_awaiting_keyframe = 0;
  std::uint64_t packets = 0;
  std::uint64_t nacks = 0;
  std::uint64_t plis = 0;
  std::uint64_t video_bitrate_bps = 0;
  std::uint64_t audio_bitrate_bps = 0;
  std::optional<float> video_loss_pct;  // over the last report interval
  std::optional<float> audio_loss_pct;
  // Totals since the stream started: lost on the network before repair, of those expected.
  std::int64_t video_lost_packets = 0;
  std::uint64_t video_expected_packets = 0;
  std::int64_t audio_lost_packets = 0;
  std::uint64_t audio_expected_packets = 0;
  std::optional<float> video_jitter_ms;
  std::optional<float> audio_jitter_ms;
  std::optional<float> rtt_ms;
  float received_fps = 0;
  float decoded_fps = 0;
  float shown_fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<float> av_offset_ms;
  std::optional<AudioLevel> audio_level;
  std::shared_ptr<decode::FrameSlot> frame_slot;
  std::shared_ptr<decode::ReceiverLatencyTrace> latency_trace;
  std::optional<std::string> last_decoder_event;
  std::optional<std::string> last_audio_event;
  std::optional<decode::LatencySummary> latency;
  core::Duration jitter_latency{};
  std::deque<std::string> timeline;  // the last 60 timeline records
  std::deque<std::string> history;   // the last 60 receive telemetry samples (JSON), as recorded
  std::optional<VideoBufferCounts> video_buffer;  // of the video jitter buffer, since the decoder started
  bool decodes_16bit = false;        // the decoder delivers 16-bit frames
  std::optional<std::string> software_notice;  // why the decoder runs in software, when it does
  HostCursorStatus host_cursor;      // the host's pointer as its cursor messages describe it
  // The host's pointer hint: 0 asks for relative pointing, 1 and 2 for absolute. Nothing carries one yet,
  // so it stays absolute and Auto means absolute.
  std::uint8_t pointer_hint = 1;
  std::optional<ControlMode> control;  // set while this member controls or plays on the stream
  // With `control`: what the host granted, and whether this viewer asked for it (the window's grant flag).
  std::optional<protocol::ControlPermissions> control_permissions;
  bool control_asked = false;
  WatchControlStatus control_status;
  std::string route;  // the route label
};

struct SessionStatus {
  // Room.
  SessionPhase phase = SessionPhase::Idle;
  std::optional<SessionId> own_session;
  std::string own_name;
  bool guest = false;
  bool supervisor = false;
  std::vector<MemberStatus> members;           // by session id, one per session
  std::vector<std::uint64_t> streams;          // other members' streams, arrival order
  std::vector<StreamWatchersEntry> watchers;   // by stream; no entry without watchers
  std::vector<ControlRequestEntry> control_requests;
  std::vector<OwnControlRequest> own_control_requests;
  std::vector<StreamPlayersEntry> players;     // by stream
  bool sfu_available = true;
  bool whip_available = true;
  bool live_reconfigure = false;
  bool reception_updates = false;
  bool remote_control = false;
  bool direct_mesh = false;
  bool direct_layers = false;
  bool media_report = false;
  bool capabilities_known = false;

  // Log and watches.
  std::deque<std::string> log;     // the last 20 session lines, oldest first
  std::uint64_t lines_posted = 0;  // lines ever posted, so a reader sees new lines once the log is full
  std::vector<WatchedStream> watching;
  std::deque<WatchResume> watch_resumes;  // the last 16

  // Reconnect, limits, links.
  std::optional<ReconnectStatus> reconnect;
  core::Duration control_idle_limit{};
  std::optional<WhipTokenStatus> whip_token;
  std::optional<std::string> share_link;
  std::uint64_t share_link_serial = 0;

  // Own transmission.
  std::optional<TransmissionStatus> transmission;
  std::vector<protocol::Layer> layers;
  std::deque<std::string> telemetry_history;  // the last 60 transmit telemetry records (JSON)
  MixerStatus mixer_status;
  // The revision of the last mixer selection applied; the change counter a selection is answered under
  // is `transmission_key` (the running transmission's identifier).
  std::uint64_t mixer_applied_version = 0;
  std::optional<std::string> route_text;
  std::optional<std::string> encoder;
  std::optional<PublicationStatus> publication;
  std::optional<LiveChangeResult> live_change_result;
  std::optional<std::uint32_t> uplink;  // kbit/s
  std::uint64_t transmission_key = 0;
  std::shared_ptr<const decode::FrameSlot> preview;  // the publish pipeline's preview frames, when it has a preview sink
  std::uint64_t publication_revision = 0;
  std::uint64_t control_received = 0;
  std::uint64_t packets = 0;
  std::uint64_t local_drops = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t bitrate_bps = 0;
  std::uint64_t audio_bitrate_bps = 0;
  std::optional<AudioLevel> audio_level;
  float fps = 0;
  bool live_change_pending = false;
  bool media_connected = false;
  bool audio_enabled = false;
  bool audio_requested = false;
  bool audio_muted = false;
};

inline constexpr std::size_t kStatusLogLines = 20;
inline constexpr std::size_t kWatchResumes = 16;
inline constexpr std::size_t kTelemetryHistory = 60;

}  // namespace tavimo::session
