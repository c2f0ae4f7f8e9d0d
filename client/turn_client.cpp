/*
 * Turns TURN requests and answers into state changes and byte vectors, leaving the sending to the
 * caller. Allocation runs first: each allocate_request sets allocate_transaction_, and
 * handle_allocate_answer learns realm, nonce and key from a 401, asks for another round, and
 * finally stores relayed_ and refresh_at_. After that, wrap and tick create binds and refreshes
 * through channel_bind_request, which records them in pending_; handle_datagram matches answers
 * there by transaction id, and tick resends or gives up what stays unanswered. channels_ and
 * peers_by_channel_ mirror each other and must change together.
 */
#include "client/turn_client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "client/texts.hpp"

namespace tavimo::client {

namespace stun = rtc::stun;

namespace {

constexpr std::uint16_t kAllocateSuccess = stun::message_type(stun::method::kAllocate, stun::Class::Success);
constexpr std::uint16_t kRefreshSuccess = stun::message_type(stun::method::kRefresh, stun::Class::Success);
constexpr std::uint16_t kChannelBindSuccess = stun::message_type(stun::method::kChannelBind, stun::Class::Success);
constexpr std::uint16_t kDataIndication = stun::message_type(stun::method::kData, stun::Class::Indication);

// Reads network byte order, so 0x40 0x01 gives 0x4001. There is no length here: the caller must
// have checked that two bytes are readable.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Refreshes are due at half the granted lifetime.
core::Duration half_lifetime(const stun::Message& message) {
  std::uint32_t seconds = message.u32(stun::attr::kLifetime).value_or(TurnClient::kDefaultLifetimeSeconds);
  // Half of a second is 500 ms, so 600 s gives 300,000 ms, or five minutes. The product is widened
  // to 64 bits because a large granted lifetime times 500 would overflow 32 bits.
  return std::chrono::milliseconds{std::int64_t{seconds} * 500};
}

bool stale_nonce_with_nonce(const stun::Message& message) {
  // The nonce is part of the test because handle_datagram dereferences it without checking again.
  // A 438 without one is handled like an ordinary answer and must be signed.
  return message.cls() == stun::Class::Error && message.error_code() == 438 && message.find(stun::attr::kNonce);
}

}  // namespace

LongTermKey long_term_key(std::string_view username, std::span<const std::uint8_t> realm, std::string_view password) {
  std::vector<std::uint8_t> input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.insert(input.end(), username.begin(), username.end());
  input.push_back(':');
  input.insert(input.end(), realm.begin(), realm.end());
  input.push_back(':');
  input.insert(input.end(), password.begin(), password.end());
  LongTermKey key{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_md5(), nullptr) != 1 || len != key.size()) {
    // MD5 is in OpenSSL's default provider; without it no TURN credential can ever work.
    std::abort();
  }
  return key;
}

std::string TurnError::to_string() const {
  switch (kind) {
    case Kind::NotTheAnswer: return std::string(texts::kTurnNotTheAnswer);
    case Kind::CredentialsRefused: return std::string(texts::kTurnCredentialsRefused);
    // fmt::runtime skips the compile-time format check, so the text must keep a placeholder that
    // suits an integer; a bad format string throws here.
    case Kind::Refused: return fmt::format(fmt::runtime(texts::kTurnRefused), code);
    case Kind::Malformed: return std::string(texts::kTurnMalformed);
  }
  // Reached only if kind holds a value outside the enumerators.
  return std::string(texts::kTurnMalformed);
}

// Stored in canonical form because is_from_server compares it with a canonical source.
TurnClient::TurnClient(std::string username, std::string password, SocketAddress server)
    : server_(server.canonical()), username_(std::move(username)), password_(std::move(password)) {}

std::vector<std::uint8_t> TurnClient::finish_message(std::uint16_t method, const TransactionId& id,
                                                     std::span<const stun::Attribute> attributes) const {
  stun::MessageBuilder builder(stun::message_type(method, stun::Class::Request), id);
  for (const auto& a : attributes) builder.add(a.type, a.value);
  // The 401 branch of handle_allocate_answer sets key_, realm_ and nonce_ together, so key_ alone
  // tells whether credentials can be attached. Before that the request goes out without them,
  // which is what draws the server's 401.
  if (key_) {
    builder.add_text(stun::attr::kUsername, username_);
    builder.add(stun::attr::kRealm, realm_);
    builder.add(stun::attr::kNonce, nonce_);
    return builder.finish(std::span<const std::uint8_t>(*key_), true);
  }
  return builder.finish(std::span<const std::uint8_t>{}, true);
}

std::vector<std::uint8_t> TurnClient::allocate_request() {
  auto id = stun::new_transaction_id();
  // Replaces the id of an earlier round, so a late answer to that round no longer matches.
  allocate_transaction_ = id;
  // 17 is the IP protocol number of UDP; the three bytes after it are reserved and zero.
  const stun::Attribute transport{stun::attr::kRequestedTransport, {17, 0, 0, 0}};
  return finish_message(stun::method::kAllocate, id, std::span(&transport, 1));
}

bool TurnClient::authentic(std::span<const std::uint8_t> raw, const stun::Message& message) const {
  // Without a key there is nothing to verify against, and the first 401 has to get through to
  // supply the realm.
  if (!key_) return true;
  return stun::verify_integrity(raw, message, std::span<const std::uint8_t>(*key_));
}

AllocateAnswer TurnClient::handle_allocate_answer(std::span<const std::uint8_t> bytes, core::Instant now) {
  using K = TurnError::Kind;
  // The order of these tests matters: the size check comes first so that the indexed reads stay
  // inside the buffer, and the optional is tested before it is dereferenced. The cookie is
  // compared in two 16-bit halves at bytes 4 and 6, and the transaction id starts at byte 8. Bytes
  // beyond the stated length are tolerated here.
  if (bytes.size() < stun::kHeaderSize || (bytes[0] & 0xC0) != 0 ||
      be16(bytes.data() + 4) != (stun::kMagicCookie >> 16) || be16(bytes.data() + 6) != (stun::kMagicCookie & 0xFFFF) ||
      stun::kHeaderSize + be16(bytes.data() + 2) > bytes.size() || !allocate_transaction_ ||
      !std::equal(allocate_transaction_->begin(), allocate_transaction_->end(), bytes.begin() + 8)) {
    return AllocateAnswer::failed(K::NotTheAnswer);
  }
  auto message = stun::parse(bytes);
  if (!message) {
    // A broken fingerprint is corruption or forgery; once credentials were sent nothing unsigned counts.
    if (key_ || message.error() == stun::ParseError::BadFingerprint) return AllocateAnswer::failed(K::NotTheAnswer);
    return AllocateAnswer::failed(K::Malformed);
  }

  if (message->type == kAllocateSuccess) {
    if (!authentic(bytes, *message)) return AllocateAnswer::failed(K::NotTheAnswer);
    auto relayed = message->address(stun::attr::kXorRelayedAddress);
    if (!relayed) return AllocateAnswer::failed(K::Malformed);
    relayed_ = relayed->canonical();
    // From here a repeated success answer no longer matches and is reported as NotTheAnswer.
    allocate_transaction_.reset();
    refresh_at_ = now + half_lifetime(*message);
    return AllocateAnswer::allocated(*relayed_);
  }

  auto code = message->error_code();
  // 401 and 438 answers cannot carry a signature the client could check; every other answer must.
  const bool unsigned_allowed = code == 401 || code == 438;
  // An answer with no error code also lands here: unsigned it is NotTheAnswer, signed it is
  // Malformed.
  if (!unsigned_allowed && !authentic(bytes, *message)) return AllocateAnswer::failed(K::NotTheAnswer);
  if (!code) return AllocateAnswer::failed(K::Malformed);
  if (*code == 401) {
    // A key means credentials were already known, so this 401 is a refusal and not the opening
    // challenge. After a Retry the caller must therefore call allocate_request before handing in
    // another datagram: the old id stays valid until then, and a repeated first 401 would read as
    // CredentialsRefused.
    if (key_) return AllocateAnswer::failed(K::CredentialsRefused);
    const auto* realm = message->find(stun::attr::kRealm);
    const auto* nonce = message->find(stun::attr::kNonce);
    if (!realm || !nonce) return AllocateAnswer::failed(K::Malformed);
    key_ = long_term_key(username_, realm->value, password_);
    realm_ = realm->value;
    nonce_ = nonce->value;
    return AllocateAnswer::retry();
  }
  if (*code == 438) {
    const auto* nonce = message->find(stun::attr::kNonce);
    if (!nonce) return AllocateAnswer::failed(K::Malformed);
    // Only the nonce changes; the key depends on name, realm and password and stays valid.
    nonce_ = nonce->value;
    return AllocateAnswer::retry();
  }
  return AllocateAnswer::failed(K::Refused, *code);
}

std::vector<std::uint8_t> TurnClient::channel_bind_request(const std::optional<SocketAddress>& peer, core::Instant now,
                                                           bool nonce_renewed) {
  auto id = stun::new_transaction_id();
  std::vector<std::uint8_t> bytes;
  if (!peer) {
    bytes = finish_message(stun::method::kRefresh, id, {});
  } else {
    // The channel has to be in channels_ before this call, as wrap arranges. The number goes out
    // high byte first with two zero bytes after it: 0x4001 becomes 40 01 00 00.
    std::uint16_t number = channel_of(*peer).value_or(0);
    const stun::Attribute attributes[] = {
        {stun::attr::kChannelNumber, {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number), 0, 0}},
        {stun::attr::kXorPeerAddress, stun::encode_address(*peer, true, id)},
    };
    bytes = finish_message(stun::method::kChannelBind, id, attributes);
  }
  // Keeps a copy of the exact bytes, so each resend carries the same transaction id and an answer
  // to whichever copy arrives first settles the request.
  pending_.push_back(Pending{bytes, now, peer, id, 0, nonce_renewed});
  return bytes;
}

std::vector<std::uint8_t> TurnClient::wrap(const SocketAddress& peer_address, std::span<const std::uint8_t> payload,
                                           core::Instant now) {
  const SocketAddress peer = peer_address.canonical();
  if (auto it = channels_.find(peer); it != channels_.end()) {
    // The length field has 16 bits, so a larger payload cannot be framed.
    if (!it->second.bound || payload.size() > 0xFFFF) return {};
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + payload.size());
    // Four header bytes, number then length, both high byte first: 5 bytes on channel 0x4001 start
    // with 40 01 00 05. No padding follows.
    frame.push_back(static_cast<std::uint8_t>(it->second.number >> 8));
    frame.push_back(static_cast<std::uint8_t>(it->second.number));
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }
  // Numbers are never handed out twice, so a late answer can never bind the wrong peer.
  if (next_channel_ >= kChannelEnd) return {};
  // 0x4000 up to 0x7FFF gives 16384 numbers for the life of this object; release_request does not
  // rewind the counter.
  const auto number = static_cast<std::uint16_t>(next_channel_++);
  // Registered as unbound before the request is built, since channel_bind_request looks the number
  // up. It also makes further wrap calls for this peer return nothing instead of sending a second
  // bind.
  channels_[peer] = Channel{number, false, now + kRebindEvery};
  peers_by_channel_[number] = peer;
  return channel_bind_request(peer, now);
}

TurnInput TurnClient::handle_datagram(std::span<const std::uint8_t> bytes, core::Instant now) {
  if (bytes.empty()) return {TurnInput::Kind::NotTurn, {}, {}};
  // STUN messages begin with two zero bits, so a first byte of 64 or more cannot be one; channel
  // numbers start at 0x4000 and fall on this side.
  if (bytes[0] >= 64) {
    if (bytes.size() < 4) return {};
    const std::uint16_t number = be16(bytes.data());
    const std::size_t length = be16(bytes.data() + 2);
    auto it = peers_by_channel_.find(number);
    // A length of 5 needs at least 9 bytes; extra bytes are ignored. The lookup does not ask
    // whether the channel is bound, so data that overtakes the bind's success answer is still
    // delivered.
    if (bytes.size() < 4 + length || it == peers_by_channel_.end()) return {};
    return {TurnInput::Kind::Relayed, it->second, {bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(length)}};
  }

  auto message = stun::parse(bytes);
  if (!message) {
    // Only these two errors hand the datagram back as NotTurn; other parse failures are swallowed
    // as Consumed.
    if (message.error() == stun::ParseError::TooShort || message.error() == stun::ParseError::NotStun)
      return {TurnInput::Kind::NotTurn, {}, {}};
    return {};
  }
  // An indication names its peer itself, so this path needs no channel and no pending request.
  if (message->type == kDataIndication) {
    auto peer = message->address(stun::attr::kXorPeerAddress);
    const auto* data = message->find(stun::attr::kData);
    if (!peer || !data) return {};
    return {TurnInput::Kind::Relayed, peer->canonical(), data->value};
  }

  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.id == message->transaction_id; });
  // An unknown id is typically a repeated answer or one that came after the request was given up.
  if (it == pending_.end()) return {};
  const bool stale_nonce = stale_nonce_with_nonce(*message);
  // A forged answer must not stop a refresh or unbind a channel: unsigned ones leave the request pending.
  if (!stale_nonce && !authentic(bytes, *message)) return {};
  // Copied out first because erase invalidates the iterator.
  const std::optional<SocketAddress> peer = it->peer;
  const bool nonce_renewed = it->nonce_renewed;
  pending_.erase(it);

  if (stale_nonce) {
    nonce_ = message->find(stun::attr::kNonce)->value;
    // One retry with the new nonce; a server that finds that one stale too is treated as not answering.
    if (nonce_renewed)
      give_up(peer, now);
    else
      retries_.push_back(Retry{peer, now});
  } else if (peer) {
    if (auto entry = channels_.find(*peer); entry != channels_.end()) {
      entry->second.bound = message->type == kChannelBindSuccess;
      // A ChannelBind also renews the peer's permission, which lasts 300 s in RFC 5766, so 240 s
      // leaves room for resends.
      entry->second.rebind_at = now + kRebindEvery;
    }
  } else if (message->type == kRefreshSuccess) {
    refresh_at_ = now + half_lifetime(*message);
  } else {
    // With no refresh time set, tick sends no further refresh after a refusal.
    refresh_at_.reset();
  }
  return {};
}

void TurnClient::remove_channel(const SocketAddress& peer) {
  auto it = channels_.find(peer);
  if (it == channels_.end()) return;
  // Both maps lose the entry together, or frames would still be attributed to a forgotten peer.
  // The next wrap for the peer takes a new number.
  peers_by_channel_.erase(it->second.number);
  channels_.erase(it);
}

void TurnClient::give_up(const std::optional<SocketAddress>& peer, core::Instant now) {
  if (!peer) {
    refresh_at_ = now + kRetryGivenUp;
  } else if (auto entry = channels_.find(*peer); entry != channels_.end()) {
    // A bound channel stays bound and keeps carrying data until the next attempt; an unbound one
    // is dropped so that a later wrap can start over.
    if (entry->second.bound)
      entry->second.rebind_at = now + kRetryGivenUp;
    else
      remove_channel(*peer);
  }
}

std::vector<std::vector<std::uint8_t>> TurnClient::tick(core::Instant now) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::optional<SocketAddress>> given_up;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // With prompt ticks, a request sent at 0 ms is repeated at 500 and 1000 ms and given up at
    // 1500 ms. Each wait counts from the latest send, so late ticks stretch it.
    if (now - it->sent < kResendAfter) {
      ++it;
    } else if (it->resends < kResends) {
      ++it->resends;
      it->sent = now;
      out.push_back(it->bytes);
      ++it;
    } else {
      given_up.push_back(it->peer);
      it = pending_.erase(it);
    }
  }
  for (const auto& peer : given_up) give_up(peer, now);
  // Emptying the list sends each retry once. The true flag makes a second 438 end in give_up.
  auto retries = std::exchange(retries_, {});
  for (const auto& retry : retries) out.push_back(channel_bind_request(retry.peer, now, true));
  if (refresh_at_ && now >= *refresh_at_) {
    // Cleared while a refresh is in flight, so later ticks do not start another. The success
    // answer or give_up sets it again.
    refresh_at_.reset();
    out.push_back(channel_bind_request(std::nullopt, now));
  }
  for (auto& [peer, channel] : channels_) {
    if (channel.bound && now >= channel.rebind_at) {
      // Moved ahead before any answer comes, otherwise each tick would send another bind.
      channel.rebind_at = now + kRebindEvery;
      out.push_back(channel_bind_request(peer, now));
    }
  }
  return out;
}

// Must cover the same conditions tick acts on: a time reported here that tick ignores would stay
// in the past and keep waking the owner. Unbound channels are left out for that reason; their
// progress hangs on pending_ and retries_.
std::optional<core::Instant> TurnClient::next_deadline() const {
  std::optional<core::Instant> earliest;
  auto consider = [&](core::Instant t) {
    if (!earliest || t < *earliest) earliest = t;
  };
  for (const auto& p : pending_) consider(p.sent + kResendAfter);
  for (const auto& r : retries_) consider(r.at);
  for (const auto& [peer, channel] : channels_)
    if (channel.bound) consider(channel.rebind_at);
  if (refresh_at_) consider(*refresh_at_);
  return earliest;
}

std::optional<std::vector<std::uint8_t>> TurnClient::release_request() {
  // A second call, or one before allocation succeeded, returns nothing.
  if (!relayed_) return std::nullopt;
  relayed_.reset();
  refresh_at_.reset();
  pending_.clear();
  retries_.clear();
  channels_.clear();
  peers_by_channel_.clear();
  // A lifetime of zero seconds asks the server to delete the allocation.
  const stun::Attribute lifetime{stun::attr::kLifetime, {0, 0, 0, 0}};
  // Built directly and not through channel_bind_request, so it never enters pending_ and its
  // answer is dropped as unknown. The key and nonce survive the clearing above, so the request is
  // still signed.
  return finish_message(stun::method::kRefresh, stun::new_transaction_id(), std::span(&lifetime, 1));
}

std::optional<std::uint16_t> TurnClient::channel_of(const SocketAddress& peer) const {
  // The map is keyed by canonical addresses, so lookups have to convert first. The number is
  // returned even while the bind is unconfirmed.
  auto it = channels_.find(peer.canonical());
  if (it == channels_.end()) return std::nullopt;
  return it->second.number;
}

bool TurnClient::channel_bound(const SocketAddress& peer) const {
  auto it = channels_.find(peer.canonical());
  return it != channels_.end() && it->second.bound;
}

}  // namespace tavimo::client
