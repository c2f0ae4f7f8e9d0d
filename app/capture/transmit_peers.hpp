#pragma once
// The peers of a running transmission as the event handling, the periodic work and the controller writes
// see them: the media server's peer (while the route is the media server) and the direct viewers' peers,
// behind the few Peer calls they make. CorePeers is the real one over the session's TransmissionCore;
// tests script their own.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "app/session/transmit_side.hpp"
#include "client/peer/data_channels.hpp"
#include "client/peer/output_drive.hpp"
#include "client/peer/peer_error.hpp"
#include "core/clock.hpp"
#include "protocol/session_id.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::capture {

// One peer: the media server's, or the direct connection at `index` of the list.
struct PeerSlot {
  bool sfu = false;
  std::size_t index = 0;

  static PeerSlot media_server() { return {true, 0}; }
  static PeerSlot direct(std::size_t index) { return {false, index}; }
  bool operator==(const PeerSlot&) const = default;
};

// What the leg's rules read of one direct connection.
struct DirectView {
  std::uint64_t epoch = 0;
  protocol::SessionId viewer;
  bool route_reported = false;
  session::ViewerLayer layer;  // the layer it receives now
};

class TransmitPeers {
public:
  virtual ~TransmitPeers() = default;

  // The media server's peer exists and the route is the media server.
  virtual bool has_media_server() const = 0;
  virtual std::size_t direct_count() const = 0;
  virtual DirectView direct(std::size_t index) const = 0;

  virtual boost::asio::awaitable<std::expected<client::PeerOutput, client::PeerError>> poll_output(PeerSlot slot) = 0;
  virtual std::expected<bool, client::PeerError> send_data(PeerSlot slot, std::size_t channel,
                                                           std::span<const std::uint8_t> bytes) = 0;
  virtual core::Duration take_longest_send_wait(PeerSlot slot, core::Instant now) = 0;
  virtual client::ChannelKind channel_kind(PeerSlot slot, std::uint16_t channel_id) const = 0;
  virtual std::optional<rtc::Mid> video_mid(PeerSlot slot) const = 0;
};

// Each single datagram send of a poll gives up after this long.
inline constexpr core::Duration kLegSendLimit = std::chrono::milliseconds(250);

// Over the session's share of the transmission. A direct connection without a peer answers every call as
// a closed peer would.
class CorePeers final : public TransmitPeers {
public:
  explicit CorePeers(session::TransmissionCore& core, core::Duration send_limit = kLegSendLimit)
      : core_(core), send_limit_(send_limit) {}

  bool has_media_server() const override;
  std::size_t direct_count() const override { return core_.direct.size(); }
  DirectView direct(std::size_t index) const override;
  boost::asio::awaitable<std::expected<client::PeerOutput, client::PeerError>> poll_output(PeerSlot slot) override;
  std::expected<bool, client::PeerError> send_data(PeerSlot slot, std::size_t channel,
                                                   std::span<const std::uint8_t> bytes) override;
  core::Duration take_longest_send_wait(PeerSlot slot, core::Instant now) override;
  client::ChannelKind channel_kind(PeerSlot slot, std::uint16_t channel_id) const override;
  std::optional<rtc::Mid> video_mid(PeerSlot slot) const override;

private:
  client::Peer* peer(PeerSlot slot);
  const client::Peer* peer(PeerSlot slot) const;

  session::TransmissionCore& core_;
  core::Duration send_limit_;
};

}  // namespace tavimo::capture
