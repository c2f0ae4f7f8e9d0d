/*
 * Answers the leg's questions about its peers by looking the slot up in the session's core at the
 * time of the call. The peer calls share one lookup that gives null for a missing peer, and each
 * turns that null into a neutral answer.
 */
#include "app/capture/transmit_peers.hpp"

namespace tavimo::capture {

bool CorePeers::has_media_server() const {
  return core_.route == session::RouteKind::MediaServer && core_.peer.has_value();
}

DirectView CorePeers::direct(std::size_t index) const {
  // Unlike peer(), an index past the end throws here, so callers stay below direct_count().
  const auto& d = core_.direct.at(index);
  return {d.epoch, d.viewer, d.reported, d.layer};
}

client::Peer* CorePeers::peer(PeerSlot slot) {
  // The route is not looked at here, only in has_media_server().
  if (slot.sfu) return core_.peer ? &*core_.peer : nullptr;
  if (slot.index >= core_.direct.size()) return nullptr;
  auto& d = core_.direct[slot.index];
  return d.peer ? &*d.peer : nullptr;
}

const client::Peer* CorePeers::peer(PeerSlot slot) const { return const_cast<CorePeers*>(this)->peer(slot); }

boost::asio::awaitable<std::expected<client::PeerOutput, client::PeerError>> CorePeers::poll_output(PeerSlot slot) {
  // Resolved once, before the wait: the peer must stay in place until the poll ends.
  auto* p = peer(slot);
  if (!p) co_return client::PeerOutput::closed();
  co_return co_await p->poll_output(send_limit_);
}

std::expected<bool, client::PeerError> CorePeers::send_data(PeerSlot slot, std::size_t channel,
                                                            std::span<const std::uint8_t> bytes) {
  auto* p = peer(slot);
  if (!p) return false;
  return p->send_data(channel, bytes);
}

core::Duration CorePeers::take_longest_send_wait(PeerSlot slot, core::Instant now) {
  auto* p = peer(slot);
  return p ? p->take_longest_send_wait(now) : core::Duration::zero();
}

client::ChannelKind CorePeers::channel_kind(PeerSlot slot, std::uint16_t channel_id) const {
  const auto* p = peer(slot);
  return p ? p->state().channels.kind(channel_id) : client::ChannelKind::Other;
}

std::optional<rtc::Mid> CorePeers::video_mid(PeerSlot slot) const {
  const auto* p = peer(slot);
  if (!p) return std::nullopt;
  return p->state().video_mid;
}

}  // namespace tavimo::capture
