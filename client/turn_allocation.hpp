#pragma once
// Allocating a relay in bounded rounds, without I/O: each round is a fresh Allocate request sent up to
// `sends` times with a window after each send; a server that asks for credentials or a new nonce starts
// the next round. udp_exchange.hpp drives it on a socket.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "client/turn_client.hpp"
#include "core/clock.hpp"

namespace tavimo::client {

struct AllocationFailure {
  enum class Kind : std::uint8_t { KeepsAsking, NoResponse, Turn, Io };
  Kind kind = Kind::NoResponse;
  SocketAddress server{};
  TurnError turn{};       // Turn
  std::error_code io{};   // Io

  // The failure's own text ("turn: ... keeps asking for credentials", a TurnError's text, the I/O text).
  std::string to_string() const;
  // The text as the peer transport reports it: I/O errors after "io: ", the rest alone.
  std::string peer_error_text() const;
};

class TurnAllocation {
public:
  static constexpr int kRounds = 4;
  static constexpr int kSendsPerRound = 2;
  static constexpr core::Duration kWindow = std::chrono::milliseconds{500};

  struct Send {
    SocketAddress to;
    std::vector<std::uint8_t> bytes;
  };
  struct Wait {
    core::Instant until;
  };
  struct Done {
    std::expected<SocketAddress, AllocationFailure> result;
  };
  using Output = std::variant<Send, Wait, Done>;

  explicit TurnAllocation(TurnClient client);

  Output poll(core::Instant now);
  // A datagram read from the socket; those from other addresses are ignored.
  void handle_datagram(const SocketAddress& source, std::span<const std::uint8_t> bytes, core::Instant now);
  void fail(std::error_code ec);

  bool finished() const { return result_.has_value(); }
  int rounds_used() const { return round_; }
  TurnClient& client() { return client_; }
  // The client, allocated or not, for its new owner.
  TurnClient take_client() && { return std::move(client_); }

private:
  void start_round();
  void finish(AllocationFailure::Kind kind, TurnError turn = {});

  TurnClient client_;
  int round_ = 0;
  int sends_ = 0;
  std::vector<std::uint8_t> request_;
  std::optional<core::Instant> window_end_;
  std::optional<std::expected<SocketAddress, AllocationFailure>> result_;
};

}  // namespace tavimo::client
