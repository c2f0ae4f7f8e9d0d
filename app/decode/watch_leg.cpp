#include "app/decode/watch_leg.hpp"

namespace tavimo::decode {

WatchLeg::WatchLeg(session::WatchLegCore leg_core, LegClock clock, core::Instant now)
    : core(std::move(leg_core)), media(std::move(clock), now) {
  media.status.announced_color = core.status.color_announced.value_or(protocol::ColorSpec{});
  released.reserve(64);
}

WatchLeg::~WatchLeg() {
  // The peer first (it also releases a relay allocation), then the pipelines, the direct route, the
  // status entry; the rest goes with the members.
  own_peer_view.reset();
  peer = nullptr;
  core.peer.reset();
  media.video.reset();
  media.audio.reset();
  core.pending_direct.reset();
  core.status = {};
  released.clear();
  core.clip = {};
  core.readers.abort();
  remote.reset();
  core.control.reset();
}

void sync_status(WatchLeg& leg) {
  auto& s = leg.core.status;
  const auto& m = leg.media.status;
  s.state = m.state;
  s.failure_code = m.failure_reason;
  if (!m.decoder_label.empty()) s.decoder = m.decoder_label;
  if (!m.codec_name.empty()) s.codec = m.codec_name;
  s.audio_level = m.audio_level;
  s.generation = leg.media.watchdog.generation;
  s.low_latency = leg.low_latency();
  s.jitter_latency = std::chrono::milliseconds{leg.media.clock.jitter_ms};
}

}  // namespace tavimo::decode
