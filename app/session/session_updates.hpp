#pragma once
// Every change of the shared SessionStatus after the session started: one short update under the write
// lock each (the version moves and waiting readers wake even when nothing changed). The caller asks for a
// repaint afterwards. Also the updates of the mixer's desired-state cell.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/mixer_state.hpp"
#include "app/session/session_status.hpp"
#include "app/session/status_cell.hpp"
#include "core/queue.hpp"
#include "protocol/enums.hpp"
#include "protocol/records.hpp"

namespace tavimo::session {

// Room.
void status_set_control_idle(StatusWriter& w, core::Duration limit);
void status_member_joined(StatusWriter& w, MemberStatus member);
void status_member_left(StatusWriter& w, SessionId session);
void status_add_stream(StatusWriter& w, std::uint64_t stream);
void status_remove_stream(StatusWriter& w, std::uint64_t stream);
void status_set_stream_watchers(StatusWriter& w, std::uint64_t stream, std::vector<SessionId> watchers);
void status_set_room_capabilities(StatusWriter& w, bool sfu, bool whip);

// Control requests and control states.
void status_upsert_control_request(StatusWriter& w, SessionId session, protocol::ControlKind kind);
void status_remove_control_request(StatusWriter& w, SessionId session);
// Replaces the stream's players entry and drops the requests the state answered.
void status_set_control_state(StatusWriter& w, std::uint64_t stream, std::vector<protocol::Player> players,
                              std::uint64_t grant);
void status_add_own_control_request(StatusWriter& w, std::uint64_t stream, protocol::ControlKind kind,
                                    core::Instant now);
void status_drop_own_control_request(StatusWriter& w, std::uint64_t stream);
void status_clear_own_control_requests(StatusWriter& w);
// Keeps the own requests that are not yet granted, still watched and younger than 60 s.
void status_prune_own_control_requests(StatusWriter& w, core::Instant now, const std::vector<std::uint64_t>& watched);

// Routes, tokens, links.
void status_set_route_text(StatusWriter& w, protocol::RouteMode mode, std::uint64_t epoch, std::size_t direct_viewers);
void update_route_status(StatusWriter& w, std::uint64_t epoch, std::size_t direct_viewers);
// The expiry saturates: a huge lifetime never wraps past the end of time.
void status_set_whip_token(StatusWriter& w, std::string token, std::string endpoint, core::Instant now,
                           std::uint64_t expires_in_secs);
void status_set_share_link(StatusWriter& w, std::string link);

// Visits.
struct JoinedStatus {
  SessionId own_session;
  std::string name;
  std::vector<std::uint64_t> streams;  // without the own stream
  std::vector<MemberStatus> members;
  std::vector<StreamWatchersEntry> watchers;
  std::vector<StreamPlayersEntry> players;
  bool live_reconfigure = false;
  bool reception_updates = false;
  bool remote_control = false;
  bool direct_mesh = false;
  bool direct_layers = false;
  bool media_report = false;
  bool guest = false;
  bool supervisor = false;
  std::optional<protocol::RoomCapabilities> capabilities;
  bool direct_only = false;
};
void status_joined(StatusWriter& w, JoinedStatus joined);
// Back to the initial value with phase Connecting; keeps the log and the published control idle limit.
void status_reset_for_connect(StatusWriter& w);
void status_reconnect_started(StatusWriter& w, std::string reason, bool resume_transmission,
                              std::vector<WatchedStream> watching);
void status_reconnect_progress(StatusWriter& w, std::uint32_t attempt, std::optional<core::Instant> next_try,
                               bool resume_transmission, std::vector<WatchedStream> watching);
void status_left_room(StatusWriter& w);

// Watches and the log.
void status_set_watching(StatusWriter& w, std::vector<WatchedStream> watching);
void status_remove_watched(StatusWriter& w, std::uint64_t stream);
void status_push_watch_resume(StatusWriter& w, std::uint64_t seq, std::uint64_t value, std::uint64_t stream);
void status_append_line(StatusWriter& w, std::string line);

// Own transmission.
struct TransmissionStart {
  std::uint64_t key = 0;
  TransmitRequest request;
  protocol::ColorSpec color_intended;
  std::string encoder;
  bool hardware = false;
  bool audio = false;
  std::vector<protocol::Layer> layers;
  std::shared_ptr<const decode::FrameSlot> preview;
};
void status_transmission_started(StatusWriter& w, TransmissionStart start);
void status_transmission_stopped(StatusWriter& w, std::optional<std::uint64_t> own_stream);

struct InjectorCounters {
  std::uint64_t inputs_injected = 0;
  std::uint64_t input_unexpected = 0;
  std::uint64_t input_denied = 0;
  std::uint64_t keys_held = 0;
  std::uint64_t buttons_held = 0;
  std::uint8_t gamepads = 0;
  std::uint8_t virtual_gamepad = 255;
  std::uint64_t input_blocked = 0;
  std::uint64_t input_self_blocked = 0;
  std::uint64_t input_self_filtered = 0;
};
struct TransmitTick {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> encoded_size;
  std::optional<decode::LatencySummary> latency;
  core::Duration send_wait{};
  std::optional<protocol::ColorSpec> color_detected;
  InjectorCounters injector;
  std::optional<core::Duration> control_idle;
  float fps = 0;
  std::uint64_t bitrate_bps = 0;
  std::uint64_t audio_bitrate_bps = 0;
};
// Writes the tick's values, then builds the transmit telemetry record from the whole status with
// `make_record` and keeps it in the history (last 60). Returns the record for the telemetry log.
std::string status_transmit_tick(StatusWriter& w, TransmitTick tick,
                                 const std::function<std::string(const SessionStatus&)>& make_record);
void status_transmit_stats(StatusWriter& w, std::optional<float> rtt_ms, std::optional<float> loss_fraction,
                           std::uint64_t nacks, std::uint64_t plis, core::Instant now);
struct LayerReport {
  std::optional<std::string> rid;
  LayerStats stats;
};
void status_layer_stats(StatusWriter& w, std::vector<LayerReport> layers);
void status_media_connected(StatusWriter& w);
void status_add_keyframe_requests(StatusWriter& w, std::uint64_t count);
void status_add_control_received(StatusWriter& w, std::uint64_t count);
void status_set_uplink(StatusWriter& w, std::optional<std::uint32_t> kbps);
void status_set_packet_counts(StatusWriter& w, std::uint64_t packets, std::uint64_t local_drops);
void status_set_audio_level(StatusWriter& w, AudioLevel level);
void status_clear_virtual_gamepad(StatusWriter& w);
// Whether sound goes out now, as the transmission start decided it.
void status_set_audio_enabled(StatusWriter& w, bool enabled);
void status_set_audio_muted(StatusWriter& w, bool muted);
void status_set_mixer_config(StatusWriter& w, settings::MixerConfig config);
void status_set_mixer_status(StatusWriter& w, MixerStatus mixer);
void status_set_live_change_pending(StatusWriter& w);
void status_set_live_change_result(StatusWriter& w, std::optional<std::string> message, std::uint64_t request_id,
                                   bool change_still_prepared);
void status_clear_live_change(StatusWriter& w);
void status_set_live_change_applied(StatusWriter& w, std::vector<protocol::Layer> layers, std::uint64_t request_id,
                                    TransmitRequest request, std::uint64_t revision, std::shared_ptr<const decode::FrameSlot> preview);

// The codec's name as the status shows it: "H.264", "H.265", "VP9", "AV1", "VP8".
std::string_view codec_display_name(settings::VideoCodec codec);

// The mixer's desired-state cell.
using MixerCell = core::LatestCell<MixerDesired>;
// Carries over the stored settings of applications the new configuration leaves out; returns the merge.
settings::MixerConfig mixer_cell_set_config(MixerCell& cell, settings::MixerConfig config, std::uint64_t seq);
void mixer_cell_set_muted(MixerCell& cell, bool muted);
// Publishes only when the target or a flag changed.
void mixer_cell_set_target(MixerCell& cell, const CaptureTarget& target, std::uint8_t flag_a, std::uint8_t flag_b);

}  // namespace tavimo::session
