#pragma once
// Plain STUN Binding (RFC 5389) from one of the program's own sockets: learns the address the socket has
// as seen from outside. BindingQuery is the exchange without I/O; udp_exchange.hpp drives it on a socket.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/net/address.hpp"
#include "rtc/stun/message.hpp"

namespace tavimo::client {

using rtc::SocketAddress;
using rtc::stun::TransactionId;

struct StunError {
  enum class Kind : std::uint8_t { Io, NoResponse, Malformed };
  Kind kind = Kind::Malformed;
  std::error_code io{};    // Io
  SocketAddress server{};  // NoResponse

  static StunError from_io(std::error_code ec) { return {Kind::Io, ec, {}}; }
  static StunError no_response(SocketAddress server) { return {Kind::NoResponse, {}, server}; }
  std::string to_string() const;
  bool operator==(const StunError&) const = default;
};

// The 20-byte Binding request: no attributes, no integrity, no fingerprint.
std::vector<std::uint8_t> binding_request(const TransactionId& id);

// The mapped address of a Binding success answer to `id`; XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS
// wherever either stands. Nothing for anything else (other transactions, error answers, broken framing).
std::optional<SocketAddress> parse_binding_success(std::span<const std::uint8_t> bytes, const TransactionId& id);

// Whether the server saw the socket's own address: same family and IP (the port is not compared, a NAT
// that keeps the address but not the port still gives nothing new to announce).
bool mapped_is_own_address(const SocketAddress& mapped, const SocketAddress& local);

// The server-reflexive candidate worth announcing for a mapped address, nothing when it is the socket's
// own address, or the stack's refusal text.
std::expected<std::optional<rtc::ice::Candidate>, std::string> server_reflexive_candidate(const SocketAddress& mapped,
                                                                                         const SocketAddress& local);

// One Binding exchange: the same request up to `sends` times, each followed by a window in which only
// datagrams from exactly the server's address are looked at.
class BindingQuery {
public:
  static constexpr int kSends = 3;
  static constexpr core::Duration kWindow = std::chrono::milliseconds{700};

  struct Send {
    SocketAddress to;
    std::vector<std::uint8_t> bytes;
  };
  struct Wait {
    core::Instant until;
  };
  struct Done {
    std::expected<SocketAddress, StunError> result;
  };
  using Output = std::variant<Send, Wait, Done>;

  explicit BindingQuery(SocketAddress server);

  // What to do now: send the request, wait for a datagram until an instant, or the outcome.
  Output poll(core::Instant now);
  // A datagram read from the socket; true when it was the answer.
  bool handle_datagram(const SocketAddress& source, std::span<const std::uint8_t> bytes);
  // A send or receive error ends the exchange at once.
  void fail(std::error_code ec);

  const SocketAddress& server() const { return server_; }

private:
  SocketAddress server_;
  TransactionId id_;
  std::vector<std::uint8_t> request_;
  int sent_ = 0;
  std::optional<core::Instant> window_end_;
  std::optional<std::expected<SocketAddress, StunError>> result_;
};

}  // namespace tavimo::client
