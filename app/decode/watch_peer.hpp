#pragma once
// What a watch leg uses of its peer: the drive, the negotiated payloads, keyframe requests, the two
// control channels and the route. Tests hand in a scripted one.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "app/decode/decoder_selection.hpp"
#include "client/peer/peer.hpp"

namespace tavimo::decode {

class WatchPeer : public DecoderPeer {
public:
  // One drive step: an event, the instant to poll again, or closed.
  virtual boost::asio::awaitable<std::expected<client::PeerOutput, client::PeerError>> poll_output(
      core::Duration send_limit) = 0;
  // Written, not written (the channel is not open), or an error.
  virtual std::expected<bool, client::PeerError> send_data(std::size_t channel, std::span<const std::uint8_t> bytes) = 0;
  virtual client::ChannelKind channel_kind(std::uint16_t id) const = 0;
  // Both control channels open.
  virtual bool control_channels_open() const = 0;
  virtual std::optional<std::string> audio_mid() const = 0;
  virtual bool is_relayed() const = 0;
};

// A client::Peer seen as a WatchPeer.
class ClientWatchPeer final : public WatchPeer {
public:
  explicit ClientWatchPeer(client::Peer& peer) : peer_(&peer) {}

  const client::Peer* peer() const { return peer_; }

  std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const override { return peer_->codec_of_payload(pt); }
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t pt) const override { return peer_->codec_params(pt); }
  bool request_keyframe() override { return peer_->request_keyframe(); }
  boost::asio::awaitable<std::expected<client::PeerOutput, client::PeerError>> poll_output(
      core::Duration send_limit) override {
    return peer_->poll_output(send_limit);
  }
  std::expected<bool, client::PeerError> send_data(std::size_t channel, std::span<const std::uint8_t> bytes) override {
    return peer_->send_data(channel, bytes);
  }
  client::ChannelKind channel_kind(std::uint16_t id) const override { return peer_->state().channels.kind(id); }
  bool control_channels_open() const override {
    return peer_->state().channels.open_id(client::kControlChannel).has_value() &&
           peer_->state().channels.open_id(client::kControlLossyChannel).has_value();
  }
  std::optional<std::string> audio_mid() const override {
    if (const auto& mid = peer_->state().audio_mid) return std::string(*mid);
    return std::nullopt;
  }
  bool is_relayed() const override { return peer_->is_relayed(); }

private:
  client::Peer* peer_;
};

}  // namespace tavimo::decode
