#pragma once
// A scripted TURN server for the manual clock: it reads the client's requests and builds the answers a
// test asks for, signed with the long-term key of "u" / "p" in realm "r" unless told otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "client/turn_allocation.hpp"
#include "client/turn_client.hpp"
#include "core/clock.hpp"
#include "rtc/stun/message.hpp"
#include "tests/support/addresses.hpp"

namespace tavimo::client::testing {

namespace stun = rtc::stun;
using Bytes = std::vector<std::uint8_t>;

using tavimo::test::addr;

struct FakeTurnServer {
  SocketAddress address = addr("192.0.2.10:3478");
  SocketAddress relayed = addr("198.51.100.1:50000");
  std::string username = "u";
  std::string password = "p";
  std::string realm = "r";
  std::string nonce = "nonce-1";

  LongTermKey key() const {
    return long_term_key(username, {reinterpret_cast<const std::uint8_t*>(realm.data()), realm.size()}, password);
  }
  TurnClient client() const { return TurnClient(username, password, address); }

  static stun::Message read(const Bytes& request) {
    auto m = stun::parse(request);
    EXPECT_TRUE(m.has_value()) << "the client sent a message that does not parse";
    return m.value_or(stun::Message{});
  }
  // Whether a request carries the credentials and a MESSAGE-INTEGRITY made with the long-term key.
  bool signed_by_client(const Bytes& request) const {
    auto m = read(request);
    auto k = key();
    return m.text(stun::attr::kUsername) == username && m.text(stun::attr::kRealm) == realm &&
           m.text(stun::attr::kNonce).has_value() && stun::verify_integrity(request, m, std::span<const std::uint8_t>(k));
  }

  enum class Sign { Key, None, WrongKey };
  Bytes finish(stun::MessageBuilder builder, Sign sign) const {
    if (sign == Sign::None) return builder.finish(std::span<const std::uint8_t>{}, true);
    auto k = key();
    if (sign == Sign::WrongKey) k[0] ^= 0xFF;
    return builder.finish(std::span<const std::uint8_t>(k), true);
  }

  Bytes unauthorized(const Bytes& request, bool with_nonce = true) const {
    auto m = read(request);
    stun::MessageBuilder b(stun::message_type(m.method(), stun::Class::Error), m.transaction_id);
    b.add_error_code(401, "Unauthorized").add_text(stun::attr::kRealm, realm);
    if (with_nonce) b.add_text(stun::attr::kNonce, nonce);
    return finish(std::move(b), Sign::None);
  }
  Bytes stale_nonce(const Bytes& request, std::string new_nonce) {
    nonce = std::move(new_nonce);
    auto m = read(request);
    stun::MessageBuilder b(stun::message_type(m.method(), stun::Class::Error), m.transaction_id);
    b.add_error_code(438, "Stale Nonce").add_text(stun::attr::kRealm, realm).add_text(stun::attr::kNonce, nonce);
    return finish(std::move(b), Sign::None);
  }
  Bytes error(const Bytes& request, std::uint16_t code, Sign sign = Sign::Key) const {
    auto m = read(request);
    stun::MessageBuilder b(stun::message_type(m.method(), stun::Class::Error), m.transaction_id);
    b.add_error_code(code, "No");
    return finish(std::move(b), sign);
  }
  // A success of the request's method; Allocate answers carry the relayed address.
  Bytes success(const Bytes& request, std::optional<std::uint32_t> lifetime = std::nullopt, Sign sign = Sign::Key) const {
    auto m = read(request);
    stun::MessageBuilder b(stun::message_type(m.method(), stun::Class::Success), m.transaction_id);
    if (m.method() == stun::method::kAllocate) b.add_address(stun::attr::kXorRelayedAddress, relayed);
    if (lifetime) b.add_u32(stun::attr::kLifetime, *lifetime);
    return finish(std::move(b), sign);
  }
  Bytes data_indication(const SocketAddress& peer, const Bytes& payload) const {
    stun::MessageBuilder b(stun::message_type(stun::method::kData, stun::Class::Indication), stun::new_transaction_id());
    b.add_address(stun::attr::kXorPeerAddress, peer).add(stun::attr::kData, payload);
    return b.finish(std::span<const std::uint8_t>{}, true);
  }

  // Brings `client` to an allocation through a 401 and a signed success.
  void allocate(TurnClient& client, core::Instant now, std::optional<std::uint32_t> lifetime = std::nullopt) const {
    auto first = client.allocate_request();
    ASSERT_EQ(client.handle_allocate_answer(unauthorized(first), now).kind, AllocateAnswer::Kind::Retry);
    auto second = client.allocate_request();
    ASSERT_EQ(client.handle_allocate_answer(success(second, lifetime), now), AllocateAnswer::allocated(relayed));
  }
};

// A server script: gets the number of the request (0-based) and its bytes, and returns the datagrams the
// server sends back 10 ms later.
using Script = std::function<std::vector<Bytes>(int, const Bytes&)>;

struct Run {
  std::expected<SocketAddress, AllocationFailure> result = std::unexpected(AllocationFailure{});
  std::vector<core::Duration> sends;  // when each request left, from the start
  int rounds = 0;
};

// Runs `allocation` to its end on a manual clock against `answer`, the server being at `from`.
inline Run drive(TurnAllocation& allocation, const SocketAddress& from, const Script& answer) {
  core::ManualClock clock;
  const auto start = clock.now();
  Run r;
  int n = 0;
  std::vector<Bytes> in_flight;
  for (int guard = 0; guard < 100; ++guard) {
    auto out = allocation.poll(clock.now());
    if (auto* done = std::get_if<TurnAllocation::Done>(&out)) {
      r.result = done->result;
      r.rounds = allocation.rounds_used();
      return r;
    }
    if (auto* send = std::get_if<TurnAllocation::Send>(&out)) {
      EXPECT_EQ(send->to, from);
      r.sends.push_back(clock.now() - start);
      in_flight = answer(n++, send->bytes);
      continue;
    }
    const auto until = std::get<TurnAllocation::Wait>(out).until;
    if (!in_flight.empty() && clock.now() + std::chrono::milliseconds{10} < until) {
      clock.advance(std::chrono::milliseconds{10});
      for (const auto& datagram : std::exchange(in_flight, {})) allocation.handle_datagram(from, datagram, clock.now());
    } else {
      clock.advance_to(until);
    }
  }
  ADD_FAILURE() << "the allocation never finished";
  return r;
}

}  // namespace tavimo::client::testing
