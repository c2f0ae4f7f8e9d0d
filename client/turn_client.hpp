#pragma once
// A UDP relay on a TURN server (RFC 5766) with long-term credentials (RFC 5389), without I/O: it builds
// requests and reads answers; its owner sends and receives.
//
// Life of a client: allocate_request / handle_allocate_answer until Allocated (the owner limits the
// rounds, see turn_allocation.hpp); then the owning peer connection
//   - hands every datagram whose source is server() to handle_datagram,
//   - passes every datagram it would send from relayed() through wrap and sends the result to server(),
//   - sends the requests of tick(now) to server() whenever next_deadline() is reached,
//   - sends release_request() once when it ends.
//
// Answers to requests that carried credentials count only when their MESSAGE-INTEGRITY verifies with the
// long-term key (401 and 438 answers excepted: servers cannot sign them); a FINGERPRINT, when present,
// must match. Anything else is dropped as if it never came.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "rtc/net/address.hpp"
#include "rtc/stun/message.hpp"

namespace tavimo::client {

using rtc::SocketAddress;
using rtc::stun::TransactionId;
using LongTermKey = std::array<std::uint8_t, 16>;

// MD5 of "username:realm:password"; the realm bytes as the server sent them.
LongTermKey long_term_key(std::string_view username, std::span<const std::uint8_t> realm, std::string_view password);

struct TurnError {
  enum class Kind : std::uint8_t { NotTheAnswer, CredentialsRefused, Refused, Malformed };
  Kind kind = Kind::Malformed;
  std::uint16_t code = 0;  // Refused

  std::string to_string() const;
  bool operator==(const TurnError&) const = default;
};

struct AllocateAnswer {
  enum class Kind : std::uint8_t { Allocated, Retry, Failed };
  Kind kind = Kind::Failed;
  SocketAddress relayed{};  // Allocated
  TurnError error{};        // Failed

  static AllocateAnswer allocated(SocketAddress relayed) { return {Kind::Allocated, relayed, {}}; }
  static AllocateAnswer retry() { return {Kind::Retry, {}, {}}; }
  static AllocateAnswer failed(TurnError::Kind kind, std::uint16_t code = 0) { return {Kind::Failed, {}, {kind, code}}; }
  bool operator==(const AllocateAnswer&) const = default;
};

// What a datagram from the server was.
struct TurnInput {
  enum class Kind : std::uint8_t { Relayed, Consumed, NotTurn };
  Kind kind = Kind::Consumed;
  SocketAddress peer{};               // Relayed: the remote peer that sent it to the relayed address
  std::vector<std::uint8_t> payload;  // Relayed
};

class TurnClient {
public:
  static constexpr core::Duration kResendAfter = std::chrono::milliseconds{500};
  static constexpr int kResends = 2;
  static constexpr core::Duration kRetryGivenUp = std::chrono::seconds{30};
  static constexpr core::Duration kRebindEvery = std::chrono::seconds{240};
  static constexpr std::uint32_t kDefaultLifetimeSeconds = 600;
  static constexpr std::uint16_t kFirstChannel = 0x4000;
  static constexpr std::uint32_t kChannelEnd = 0x8000;

  TurnClient(std::string username, std::string password, SocketAddress server);

  const SocketAddress& server() const { return server_; }
  const std::optional<SocketAddress>& relayed() const { return relayed_; }
  // Whether a datagram from `source` belongs to this client (handle_datagram first).
  bool is_from_server(const SocketAddress& source) const { return source.canonical() == server_; }
  // Whether a datagram the stack sends from `source` goes through the relay (wrap first).
  bool relays_from(const SocketAddress& source) const { return relayed_ && source.canonical() == *relayed_; }

  // A new Allocate request; carries the credentials once a 401 answer supplied realm and nonce.
  std::vector<std::uint8_t> allocate_request();
  AllocateAnswer handle_allocate_answer(std::span<const std::uint8_t> bytes, core::Instant now);

  // What to send to the server instead of `payload` for `peer`: a ChannelData frame, a ChannelBind for a
  // peer without a channel yet (the payload is dropped), or nothing (channel still binding, or none left).
  std::vector<std::uint8_t> wrap(const SocketAddress& peer, std::span<const std::uint8_t> payload, core::Instant now);
  TurnInput handle_datagram(std::span<const std::uint8_t> bytes, core::Instant now);

  // Resends, given-up requests, refreshes and rebinds due at `now`, in the order to send them.
  std::vector<std::vector<std::uint8_t>> tick(core::Instant now);
  std::optional<core::Instant> next_deadline() const;
  // Refresh with LIFETIME 0 once allocated; forgets the allocation. Not retransmitted.
  std::optional<std::vector<std::uint8_t>> release_request();

  // A ChannelBind for `peer`, or a Refresh without one; recorded as pending. `nonce_renewed` marks the one
  // retry a 438 answer earns: a second 438 gives the request up.
  std::vector<std::uint8_t> channel_bind_request(const std::optional<SocketAddress>& peer, core::Instant now,
                                                 bool nonce_renewed = false);
  // Frames a request of `method`: the attributes, the credentials when known, MESSAGE-INTEGRITY and
  // FINGERPRINT.
  std::vector<std::uint8_t> finish_message(std::uint16_t method, const TransactionId& id,
                                           std::span<const rtc::stun::Attribute> attributes) const;

  // For the owner's bookkeeping and for tests.
  std::optional<std::uint16_t> channel_of(const SocketAddress& peer) const;
  bool channel_bound(const SocketAddress& peer) const;
  const std::optional<core::Instant>& refresh_at() const { return refresh_at_; }
  std::size_t pending_count() const { return pending_.size(); }

private:
  struct Pending {
    std::vector<std::uint8_t> bytes;
    core::Instant sent;
    std::optional<SocketAddress> peer;
    TransactionId id;
    int resends = 0;
    bool nonce_renewed = false;
  };
  struct Retry {
    std::optional<SocketAddress> peer;
    core::Instant at;
  };
  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;
    core::Instant rebind_at{};
  };

  // Whether an answer parsed from `raw` may be believed: signed with the key when credentials were sent.
  bool authentic(std::span<const std::uint8_t> raw, const rtc::stun::Message& message) const;
  void remove_channel(const SocketAddress& peer);
  // A refresh or bind that got no usable answer: refreshes and bound channels try again after
  // kRetryGivenUp, a channel never bound is forgotten.
  void give_up(const std::optional<SocketAddress>& peer, core::Instant now);

  SocketAddress server_;
  std::string username_;
  std::string password_;
  std::vector<std::uint8_t> realm_;
  std::vector<std::uint8_t> nonce_;
  std::optional<LongTermKey> key_;
  std::optional<TransactionId> allocate_transaction_;
  std::optional<SocketAddress> relayed_;
  std::optional<core::Instant> refresh_at_;
  std::vector<Pending> pending_;
  std::vector<Retry> retries_;
  std::map<SocketAddress, Channel> channels_;
  std::map<std::uint16_t, SocketAddress> peers_by_channel_;
  std::uint32_t next_channel_ = kFirstChannel;
};

}  // namespace tavimo::client
