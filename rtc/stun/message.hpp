#pragma once
// STUN messages (RFC 8489/5389): framing, attributes, MESSAGE-INTEGRITY (HMAC-SHA1), FINGERPRINT and the
// address attributes. Shared by the ICE agent and by the program's own STUN binding and TURN clients.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/net/address.hpp"

namespace tavimo::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
inline constexpr std::size_t kHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;

// 12 bytes from OpenSSL's RAND_bytes.
TransactionId new_transaction_id();

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Message type of a method and class (the class bits are interleaved with the method bits).
constexpr std::uint16_t message_type(std::uint16_t method, Class cls) {
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}
constexpr std::uint16_t method_of(std::uint16_t type) {
  return static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}
constexpr Class class_of(std::uint16_t type) {
  return static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
}

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const Attribute&) const = default;
};

enum class ParseError : std::uint8_t {
  TooShort,        // fewer than 20 bytes, or the declared length runs past the datagram
  NotStun,         // top bits set or wrong magic cookie
  BadLength,       // length not a multiple of 4
  BadAttribute,    // an attribute runs past the message
  BadFingerprint,  // FINGERPRINT present but not last, of the wrong size, or not matching
};
std::string_view to_string(ParseError e);

// A parsed message. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are ignored (RFC 5389 15.4).
struct Message {
  std::uint16_t type = 0;
  TransactionId transaction_id{};
  std::vector<Attribute> attributes;
  // Where MESSAGE-INTEGRITY begins in the raw bytes, for verify_integrity.
  std::optional<std::size_t> integrity_offset;
  bool has_fingerprint = false;

  std::uint16_t method() const { return method_of(type); }
  Class cls() const { return class_of(type); }
  const Attribute* find(std::uint16_t attr_type) const;
  std::optional<std::string_view> text(std::uint16_t attr_type) const;  // USERNAME, REALM, NONCE, SOFTWARE
  std::optional<std::uint32_t> u32(std::uint16_t attr_type) const;      // PRIORITY, LIFETIME
  std::optional<std::uint64_t> u64(std::uint16_t attr_type) const;      // ICE-CONTROLLING/-CONTROLLED
  // An address attribute decoded with XOR (XOR-*) or without (MAPPED-ADDRESS).
  std::optional<SocketAddress> address(std::uint16_t attr_type) const;
  // ERROR-CODE as class × 100 + number.
  std::optional<std::uint16_t> error_code() const;
};

// Whether the bytes look like a STUN message (first byte 0..3 and the magic cookie); cheap demultiplexing.
bool is_stun(std::span<const std::uint8_t> bytes);

// Parses the framing and attributes; a FINGERPRINT, when present, must be last and match.
std::expected<Message, ParseError> parse(std::span<const std::uint8_t> bytes);

// HMAC-SHA1 check of MESSAGE-INTEGRITY with the given key (the password for short-term credentials, the
// long-term key otherwise). False when the message has none. `raw` are the bytes `message` was parsed from.
bool verify_integrity(std::span<const std::uint8_t> raw, const Message& message, std::span<const std::uint8_t> key);
bool verify_integrity(std::span<const std::uint8_t> raw, const Message& message, std::string_view key);

// CRC-32 of RFC 1952 as FINGERPRINT uses it (before the XOR).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Decodes an address attribute value (MAPPED-ADDRESS style, or XOR-encoded with the cookie and id).
std::optional<SocketAddress> decode_address(std::span<const std::uint8_t> value, bool xored, const TransactionId& id);
std::vector<std::uint8_t> encode_address(const SocketAddress& address, bool xored, const TransactionId& id);

// Builds one message: attributes are appended in order; finish adds MESSAGE-INTEGRITY (when a key is
// given) and FINGERPRINT (when asked) with the length rules of RFC 5389 15.4 and 15.5.
class MessageBuilder {
public:
  MessageBuilder(std::uint16_t type, const TransactionId& id);

  MessageBuilder& add(std::uint16_t attr_type, std::span<const std::uint8_t> value);
  MessageBuilder& add_text(std::uint16_t attr_type, std::string_view value);
  MessageBuilder& add_u32(std::uint16_t attr_type, std::uint32_t value);
  MessageBuilder& add_u64(std::uint16_t attr_type, std::uint64_t value);
  MessageBuilder& add_flag(std::uint16_t attr_type);  // empty value (USE-CANDIDATE)
  MessageBuilder& add_address(std::uint16_t attr_type, const SocketAddress& address);  // XOR unless MAPPED-ADDRESS
  MessageBuilder& add_error_code(std::uint16_t code, std::string_view reason);

  // Consumes the builder.
  std::vector<std::uint8_t> finish(std::span<const std::uint8_t> integrity_key = {}, bool fingerprint = true);
  std::vector<std::uint8_t> finish(std::string_view integrity_key, bool fingerprint = true);

private:
  std::vector<std::uint8_t> bytes_;
  TransactionId id_;
};

}  // namespace tavimo::rtc::stun
