/*
 * Builds and tears down a watched leg, lets the tick reach its peer, and publishes the decoder's
 * state. The calls of WatchTickPeer that need a peer answer with nothing or false while the leg
 * has none. sync_status copies one way, from the decoder's fields, the clock and the cursor into
 * the session's entry, so a value it covers has to be changed at its source or the next call
 * overwrites it.
 */
#include "app/decode/watch_leg.hpp"

namespace tavimo::decode {

WatchLeg::WatchLeg(session::WatchLegCore leg_core, LegClock clock, core::Instant now)
    : core(std::move(leg_core)), media(std::move(clock), now), tick(media.clock.low_latency(), now) {
  media.status.announced_color = core.status.color_announced.value_or(protocol::ColorSpec{});
  released.reserve(64);
}

WatchLeg::~WatchLeg() {
  // The peer first (it also releases a relay allocation), then the pipelines, the direct route, the
  // status entry; the rest goes with the members.
  own_peer_view.reset();
  // The raw pointer may refer to the adapter just destroyed, so it is cleared before the peer
  // itself goes.
  peer = nullptr;
  core.peer.reset();
  media.video.reset();
  media.audio.reset();
  core.pending_direct.reset();
  core.status = {};
  released.clear();
  core.clip = {};
  core.readers.abort();
  core.control.reset();
}

std::optional<rtc::Codec> WatchTickPeer::codec_of_payload(std::uint8_t pt) const {
  return leg_.peer ? leg_.peer->codec_of_payload(pt) : std::nullopt;
}
std::optional<rtc::PayloadParams> WatchTickPeer::codec_params(std::uint8_t pt) const {
  return leg_.peer ? leg_.peer->codec_params(pt) : std::nullopt;
}
bool WatchTickPeer::request_keyframe() { return leg_.peer && leg_.peer->request_keyframe(); }
bool WatchTickPeer::connected() const { return leg_.connected; }
bool WatchTickPeer::control_open() const { return leg_.peer && leg_.peer->control_open(); }
bool WatchTickPeer::control_channels_open() const { return leg_.peer && leg_.peer->control_channels_open(); }
std::expected<bool, std::string> WatchTickPeer::send_control(std::span<const std::uint8_t> bytes) {
  if (!leg_.peer) return false;
  auto written = leg_.peer->send_data(client::kControlChannel, bytes);
  if (!written) return std::unexpected(written.error().to_string());
  return *written;
}

void sync_status(WatchLeg& leg) {
  auto& s = leg.core.status;
  const auto& m = leg.media.status;
  s.state = m.state;
  s.failure_code = m.failure_reason;
  // An empty label or codec name leaves the last published one standing.
  if (!m.decoder_label.empty()) s.decoder = m.decoder_label;
  if (!m.codec_name.empty()) s.codec = m.codec_name;
  s.audio_level = m.audio_level;
  s.generation = leg.media.watchdog.generation;
  s.low_latency = leg.low_latency();
  s.jitter_latency = std::chrono::milliseconds{leg.media.clock.jitter_ms};
  s.decodes_16bit = m.sixteen_bit;
  s.software_notice = m.software_reason;
  if (leg.cursor) {
    const auto& c = *leg.cursor;
    // A shape message alone also creates the cursor, with x and y still 0, so a position is
    // published only once a position message has come.
    if (leg.tick.control.cursor_known) s.host_cursor.position = std::pair{c.x, c.y};
    else s.host_cursor.position.reset();
    s.host_cursor.shape = c.shape;
    s.host_cursor.shown = c.showing;
    s.host_cursor.off_monitor = c.showing && !c.visible;
  } else {
    s.host_cursor = {};
  }
}

}  // namespace tavimo::decode
