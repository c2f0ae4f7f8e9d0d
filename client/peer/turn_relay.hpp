/*
 * Puts a TurnClient behind the PeerRelay interface by owning it and forwarding to it. Allocation
 * state, timers and deadlines all stay in the client, so the adapter has nothing to keep in step;
 * only handle_datagram converts a result.
 */
#pragma once
// The TURN client as a Peer's relay.
#include <memory>

#include "client/peer/relay.hpp"
#include "client/turn_client.hpp"

namespace tavimo::client {

class TurnRelay final : public PeerRelay {
public:
  explicit TurnRelay(TurnClient client) : client_(std::move(client)) {}

  rtc::SocketAddress server() const override { return client_.server(); }
  std::optional<rtc::SocketAddress> relayed() const override { return client_.relayed(); }
  RelayInput handle_datagram(std::span<const std::uint8_t> bytes, core::Instant now) override;
  std::vector<std::uint8_t> wrap(const rtc::SocketAddress& peer, std::span<const std::uint8_t> payload,
                                 core::Instant now) override {
    return client_.wrap(peer, payload, now);
  }
  std::vector<std::vector<std::uint8_t>> tick(core::Instant now) override { return client_.tick(now); }
  std::optional<core::Instant> next_deadline() const override { return client_.next_deadline(); }
  std::optional<std::vector<std::uint8_t>> release_request() override { return client_.release_request(); }

  // Read access beyond the interface; the reference is good only while this relay lives.
  const TurnClient& client() const { return client_; }

private:
  TurnClient client_;
};

// The client is moved into the relay, so the caller keeps no second copy whose state could drift.
inline std::unique_ptr<PeerRelay> turn_relay(TurnClient client) {
  return std::make_unique<TurnRelay>(std::move(client));
}

}  // namespace tavimo::client
