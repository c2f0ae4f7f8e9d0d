#pragma once
// The JSON forms of the sending side's telemetry records and of the sub-objects other records embed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/decode/common/percentiles.hpp"
#include "app/session/session_status.hpp"
#include "core/json_value.hpp"
#include "protocol/color.hpp"
#include "protocol/control.hpp"
#include "protocol/records.hpp"

namespace tavimo::app {

struct LayerSendStats {
  std::uint64_t bytes = 0;
  std::optional<float> loss_pct{};
  std::uint64_t nacks = 0;
  std::uint64_t packets = 0;
  std::uint64_t plis = 0;
  std::optional<float> rtt_ms{};
};

// The control grants of one stream: members with their optional grant.
using StreamGrants = std::vector<std::pair<std::uint64_t, std::optional<protocol::ControlPermissions>>>;

// The part of a sample that exists only while transmitting.
struct TransmitSample {
  std::string codec;
  std::optional<protocol::ColorSpec> color_intended;
  std::optional<protocol::ColorSpec> color_detected;
  std::uint32_t target_fps = 0;
  bool remote_control = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<float> rtt_ms;
  std::optional<float> loss_pct;
  std::uint64_t nacks = 0;
  std::uint64_t plis = 0;
  std::map<std::string, LayerSendStats> per_layer;  // by rid text
  std::optional<float> send_wait_ms;
  std::optional<decode::LatencySummary> latency;
  std::uint64_t inputs_injected = 0;
  std::uint64_t input_unexpected = 0;
  std::uint64_t input_denied = 0;
  std::optional<std::uint64_t> control_idle_secs;
  std::uint64_t keys_held = 0;
  std::uint8_t gamepads = 0;
  std::uint64_t input_blocked = 0;
  std::uint64_t input_self_blocked = 0;
  std::uint64_t input_self_filtered = 0;
  std::uint64_t buttons_held = 0;
};

// The session's periodic "send" record.
struct TelemetrySample {
  std::optional<float> fps;
  std::uint64_t bitrate_bps = 0;
  std::uint64_t audio_bitrate_bps = 0;
  std::uint64_t packets = 0;
  std::uint64_t local_drops = 0;
  std::uint64_t keyframe_requests = 0;
  std::optional<std::uint32_t> uplink_kbps;
  std::optional<std::string> encoder;
  std::optional<std::uint64_t> own_stream;           // the own stream's id, when known
  std::map<std::uint64_t, StreamGrants> control_grants;  // per stream id
  std::uint64_t control_received = 0;
  std::optional<TransmitSample> transmit;

  // The record without "t"; "telemetry_dropped" is read now.
  core::JsonValue to_json() const;
};

// The sample of the session's status as it stands, and its record as compact JSON text.
TelemetrySample send_sample(const session::SessionStatus& status);
std::string send_record(const session::SessionStatus& status);

core::JsonValue color_spec_to_json(const protocol::ColorSpec& c);
core::JsonValue host_stats_window_to_json(const protocol::HostStatsWindow& h);
core::JsonValue layer_send_stats_to_json(const LayerSendStats& s);

}  // namespace tavimo::app
