#pragma once
// What a Peer asks of its TURN client once the allocation exists: routing datagrams through the relay,
// its timers and its release. The TURN client itself is a sans-I/O state machine; this is its face
// towards the Peer, so the Peer can be driven with a scripted relay too.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::client {

// What a datagram from the TURN server was.
struct RelayInput {
  enum class Kind : std::uint8_t { Relayed, Consumed, NotTurn };
  Kind kind = Kind::Consumed;
  rtc::SocketAddress peer{};          // Relayed: the remote peer that sent it to the relayed address
  std::vector<std::uint8_t> payload;  // Relayed
};

class PeerRelay {
public:
  virtual ~PeerRelay() = default;
  virtual rtc::SocketAddress server() const = 0;
  // The relayed transport address, once allocated (and until released).
  virtual std::optional<rtc::SocketAddress> relayed() const = 0;
  virtual RelayInput handle_datagram(std::span<const std::uint8_t> bytes, core::Instant now) = 0;
  // The bytes to send to the server instead of `payload`; empty: send nothing.
  virtual std::vector<std::uint8_t> wrap(const rtc::SocketAddress& peer, std::span<const std::uint8_t> payload,
                                         core::Instant now) = 0;
  virtual std::vector<std::vector<std::uint8_t>> tick(core::Instant now) = 0;
  virtual std::optional<core::Instant> next_deadline() const = 0;
  virtual std::optional<std::vector<std::uint8_t>> release_request() = 0;
};

}  // namespace tavimo::client
