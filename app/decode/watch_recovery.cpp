/*
 * Handles failure and pacing for one watch leg, keeping its state in the leg itself: the watchdog
 * decides whether a failed video pipeline may restart, and the leg's clock mode sets how often
 * keyframes may be asked for.
 */
#include "app/decode/watch_recovery.hpp"

#include <chrono>

#include "app/decode/texts.hpp"

namespace tavimo::decode {

void record_watch_failure(VideoDecoderLeg& leg, DecoderPeer& peer, std::string_view reason, bool reject,
                          core::Instant now) {
  // Returns before anything is touched, so a late failure cannot replace the final Error state or
  // its reason.
  if (leg.watchdog.exhausted) return;
  if (leg.video) {
    // The name is read before the reset below destroys the decoder that holds it.
    if (reject && leg.video->decoder.hardware) leg.rejected.push_back(leg.video->decoder.name);
    leg.video.reset();
  }
  leg.status.failure_reason = reason;
  if (leg.watchdog.register_restart(now) == WatchdogCode::RestartDecoder) {
    leg.status.state.value = session::ViewerState::Recovering{};
    // Goes straight to the peer: this request neither waits for the spacing of
    // watch_keyframe_request nor updates its timestamp.
    peer.request_keyframe();
  } else {
    leg.status.state.value = session::ViewerState::Error{texts::kVideoGaveUp};
  }
}

bool watch_keyframe_request(VideoDecoderLeg& leg, DecoderPeer& peer, core::Instant now) {
  const core::Duration spacing = leg.clock.low_latency() ? core::Duration{std::chrono::milliseconds{100}}
                                                         : core::Duration{std::chrono::milliseconds{500}};
  // A last request later than now does not block, as its negative difference would otherwise pass
  // for a short one. In low latency, 80 ms after a request is refused and 100 ms is allowed.
  if (leg.last_keyframe_request && now >= *leg.last_keyframe_request && now - *leg.last_keyframe_request < spacing)
    return false;
  leg.last_keyframe_request = now;
  peer.request_keyframe();
  return true;
}

core::Duration stop_watch_decoder(VideoDecoderLeg& leg, core::Instant now) {
  leg.audio.reset();
  leg.status.audio_level.reset();
  return leg.audio_backoff.next(now);
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> take_shared_sample(const RtpTimeSlot& slot) {
  return slot.load();
}

}  // namespace tavimo::decode
