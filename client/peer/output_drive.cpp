/*
 * Copies what a Peer must remember from stack events into its state; next_drive_step calls it just
 * before passing the event on.
 */
#include "client/peer/output_drive.hpp"

namespace tavimo::client {

void note_event(PeerState& state, const rtc::Event& event) {
  if (std::holds_alternative<rtc::events::Connected>(event)) {
    state.connected = true;
  } else if (auto* added = std::get_if<rtc::events::MediaAdded>(&event)) {
    // The first video and the first audio line win; later ones of the same kind do not replace the
    // stored mid.
    if (added->kind == rtc::MediaKind::Video && !state.video_mid) state.video_mid = added->mid;
    if (added->kind == rtc::MediaKind::Audio && !state.audio_mid) state.audio_mid = added->mid;
  } else if (auto* open = std::get_if<rtc::events::ChannelOpen>(&event)) {
    state.channels.on_open(open->id, open->label);
  } else if (auto* close = std::get_if<rtc::events::ChannelClose>(&event)) {
    state.channels.on_close(close->id);
  } else if (auto* stats = std::get_if<rtc::events::PeerStats>(&event)) {
    // Overwrites the earlier values instead of adding to them.
    state.stats_bytes_received = stats->bytes_received;
    state.stats_bytes_sent = stats->bytes_sent;
  }
}

}  // namespace tavimo::client
