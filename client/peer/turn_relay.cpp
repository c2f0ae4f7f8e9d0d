/*
 * Translates the TURN client's verdict on a datagram into the relay interface's own type. Only a
 * relayed datagram carries a peer and a payload, and the payload is moved out of the client's
 * result.
 */
#include "client/peer/turn_relay.hpp"

namespace tavimo::client {

RelayInput TurnRelay::handle_datagram(std::span<const std::uint8_t> bytes, core::Instant now) {
  auto input = client_.handle_datagram(bytes, now);
  switch (input.kind) {
    case TurnInput::Kind::Relayed: return {RelayInput::Kind::Relayed, input.peer, std::move(input.payload)};
    case TurnInput::Kind::Consumed: return {RelayInput::Kind::Consumed, {}, {}};
    case TurnInput::Kind::NotTurn: return {RelayInput::Kind::NotTurn, {}, {}};
  }
  return {};
}

}  // namespace tavimo::client
