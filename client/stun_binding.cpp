/*
 * Builds and reads STUN Binding messages and runs one exchange as a state machine without I/O. The
 * driver calls poll, performs the Send or Wait it gets, and feeds datagrams or errors back until
 * poll gives Done. The first outcome stored in result_ is final: later datagrams and errors leave
 * it alone, and poll keeps repeating it.
 */
#include "client/stun_binding.hpp"

#include <fmt/format.h>

#include "client/texts.hpp"

namespace tavimo::client {

namespace stun = rtc::stun;

std::string StunError::to_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format(fmt::runtime(texts::kStunIo), io.message());
    case Kind::NoResponse: return fmt::format(fmt::runtime(texts::kStunNoResponse), server.to_string());
    case Kind::Malformed: return std::string(texts::kStunMalformed);
  }
  return std::string(texts::kStunMalformed);
}

std::vector<std::uint8_t> binding_request(const TransactionId& id) {
  return stun::MessageBuilder(stun::message_type(stun::method::kBinding, stun::Class::Request), id)
      .finish(std::span<const std::uint8_t>{}, false);
}

// The transaction id ties the answer to our request, so a success message for another exchange is
// passed over.
std::optional<SocketAddress> parse_binding_success(std::span<const std::uint8_t> bytes, const TransactionId& id) {
  auto message = stun::parse(bytes);
  if (!message) return std::nullopt;
  if (message->type != stun::message_type(stun::method::kBinding, stun::Class::Success)) return std::nullopt;
  if (message->transaction_id != id) return std::nullopt;
  std::optional<SocketAddress> mapped;
  for (const auto& a : message->attributes) {
    if (a.type == stun::attr::kXorMappedAddress) {
      // Returns at once, even when a plain mapped address came earlier; that one is only
      // remembered, in case no decodable XOR form follows.
      if (auto addr = stun::decode_address(a.value, true, id)) return addr->canonical();
    } else if (a.type == stun::attr::kMappedAddress && !mapped) {
      mapped = stun::decode_address(a.value, false, id);
    }
  }
  if (mapped) return mapped->canonical();
  return std::nullopt;
}

bool mapped_is_own_address(const SocketAddress& mapped, const SocketAddress& local) {
  return mapped.canonical().ip == local.canonical().ip;
}

std::expected<std::optional<rtc::ice::Candidate>, std::string> server_reflexive_candidate(const SocketAddress& mapped,
                                                                                         const SocketAddress& local) {
  // Success with an empty optional: nothing to announce, as opposed to the error of a refused
  // candidate.
  if (mapped_is_own_address(mapped, local)) return std::optional<rtc::ice::Candidate>{};
  auto candidate = rtc::ice::Candidate::server_reflexive(mapped.canonical(), local.canonical(), "udp");
  if (!candidate) return std::unexpected(candidate.error());
  return std::optional<rtc::ice::Candidate>{std::move(*candidate)};
}

// request_ is built from id_, so id_ must stay declared before it in the class.
BindingQuery::BindingQuery(SocketAddress server)
    : server_(server.canonical()), id_(stun::new_transaction_id()), request_(binding_request(id_)) {}

BindingQuery::Output BindingQuery::poll(core::Instant now) {
  if (result_) return Done{*result_};
  // Polling early is harmless: inside the window it repeats the same deadline and sends nothing.
  if (window_end_ && now < *window_end_) return Wait{*window_end_};
  // Checked only once the last window has run out. With prompt polls the sends fall at 0, 700 and
  // 1400 ms, and the query gives up at 2100 ms.
  if (sent_ == kSends) {
    result_ = std::unexpected(StunError::no_response(server_));
    return Done{*result_};
  }
  ++sent_;
  window_end_ = now + kWindow;
  return Send{server_, request_};
}

bool BindingQuery::handle_datagram(const SocketAddress& source, std::span<const std::uint8_t> bytes) {
  // Both sides are in canonical form, so an IPv4-mapped IPv6 source still matches an IPv4 server.
  if (result_ || source.canonical() != server_) return false;
  auto mapped = parse_binding_success(bytes, id_);
  // Anything but the answer leaves the query and its window untouched, so the wait goes on.
  if (!mapped) return false;
  result_ = *mapped;
  return true;
}

void BindingQuery::fail(std::error_code ec) {
  if (!result_) result_ = std::unexpected(StunError::from_io(ec));
}

}  // namespace tavimo::client
