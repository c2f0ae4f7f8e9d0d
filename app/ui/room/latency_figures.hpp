#pragma once
// One watched stream's delay split into host, network and local time, its frame figures and its likely
// bottleneck, at one instant.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace tavimo::session {
struct WatchedStream;
}

namespace tavimo::ui::room {

enum class Bottleneck : std::uint8_t { None, HostEncoder, HostUplink, ReceiveLoss, LocalDisplay, Distance };

struct LatencyFigures {
  std::optional<float> video;  // "captura → textura" p50, ms
  std::optional<float> video_p95;
  std::optional<float> host;  // host p50, ms
  std::optional<float> host_p95;
  std::optional<float> local;  // "chegada → textura" p50, ms
  std::optional<float> network;
  std::optional<float> input;
  std::optional<float> input_p95;
  std::optional<float> target_fps;
  std::optional<float> host_fps;
  std::optional<float> host_skips;       // frames per second
  std::optional<float> host_skip_share;  // %
  std::optional<float> uplink_loss;      // %
  std::optional<float> host_rtt;
  std::optional<float> server_rtt;
  std::string route;
  float arriving_fps = 0;
  float on_screen_fps = 0;
  float receive_loss = 0;  // %
  float local_drops = 0;   // frames per second that arrive but are not shown
  bool controlled = false;
  Bottleneck bottleneck = Bottleneck::None;
};

// Host statistics count up to this age, inclusive.
inline constexpr core::Duration kHostStatsFresh = std::chrono::seconds(3);

LatencyFigures latency_figures(const session::WatchedStream& stream, core::Instant now);

}  // namespace tavimo::ui::room
