/*
 * Converts STUN messages between raw bytes and attributes, and computes the two checks that
 * protect them. Parsing verifies the fingerprint but only records where the integrity attribute
 * starts, so a caller has to run verify_integrity separately, with the same raw bytes. Building
 * goes the other way: attributes are appended to one buffer, then finish adds the integrity code
 * and after it the fingerprint, whose CRC covers that code. Both checks include the header's
 * length field, so it has to hold the right value before each is computed.
 */
#include "rtc/stun/message.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace tavimo::rtc::stun {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Overwrites bytes 2 and 3 of the header, big-endian; the buffer must already hold them. The
// length leaves out the 20 header bytes.
void set_length(std::vector<std::uint8_t>& bytes, std::size_t length) {
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
}
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Entry i is the CRC remainder of the single byte i, worked out low bit first, which lets crc32
// take a whole byte per step. It is built at compile time.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

}  // namespace

TransactionId new_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // RAND_bytes only fails when the system has no entropy source; the process cannot work then.
    std::abort();
  }
  return id;
}

std::string_view to_string(ParseError e) {
  switch (e) {
    case ParseError::TooShort: return "stun: message too short";
    case ParseError::NotStun: return "stun: not a stun message";
    case ParseError::BadLength: return "stun: bad message length";
    case ParseError::BadAttribute: return "stun: attribute runs past the message";
    case ParseError::BadFingerprint: return "stun: bad fingerprint";
  }
  return "stun: error";
}

// Returns the first attribute of that type when there are several. The pointer leads into
// `attributes`, so it is valid only while that vector is unchanged.
const Attribute* Message::find(std::uint16_t attr_type) const {
  for (const auto& a : attributes)
    if (a.type == attr_type) return &a;
  return nullptr;
}

std::optional<std::string_view> Message::text(std::uint16_t attr_type) const {
  const auto* a = find(attr_type);
  if (!a) return std::nullopt;
  // The view points into the attribute's own bytes: it is not null-terminated and must not outlive
  // the message.
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<std::uint32_t> Message::u32(std::uint16_t attr_type) const {
  const auto* a = find(attr_type);
  // A value of the wrong size is reported like a missing one, which also keeps be32 inside the
  // buffer.
  if (!a || a->value.size() != 4) return std::nullopt;
  return be32(a->value.data());
}

std::optional<std::uint64_t> Message::u64(std::uint16_t attr_type) const {
  const auto* a = find(attr_type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return static_cast<std::uint64_t>(be32(a->value.data())) << 32 | be32(a->value.data() + 4);
}

std::optional<SocketAddress> Message::address(std::uint16_t attr_type) const {
  const auto* a = find(attr_type);
  if (!a) return std::nullopt;
  // Every type but MAPPED-ADDRESS is decoded as XORed, so this suits only address attributes.
  return decode_address(a->value, attr_type != attr::kMappedAddress, transaction_id);
}

std::optional<std::uint16_t> Message::error_code() const {
  const auto* a = find(attr::kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Byte 2 carries the hundreds in its low three bits and byte 3 the rest: 4 and 1 give 401.
  return static_cast<std::uint16_t>((a->value[2] & 0x07) * 100 + a->value[3]);
}

bool is_stun(std::span<const std::uint8_t> bytes) {
  // The size test comes first because the cookie is read from bytes 4 to 7. A first byte below 4
  // is stricter than parse, which only wants the top two bits clear.
  return bytes.size() >= kHeaderSize && bytes[0] < 4 && be32(bytes.data() + 4) == kMagicCookie;
}

std::expected<Message, ParseError> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(ParseError::TooShort);
  if ((bytes[0] & 0xC0) != 0 || be32(bytes.data() + 4) != kMagicCookie) return std::unexpected(ParseError::NotStun);
  std::size_t length = be16(bytes.data() + 2);
  if (length % 4 != 0) return std::unexpected(ParseError::BadLength);
  // Bytes after the declared length are accepted but not read; `end` bounds everything below.
  if (kHeaderSize + length > bytes.size()) return std::unexpected(ParseError::TooShort);
  const std::size_t end = kHeaderSize + length;

  Message m;
  m.type = be16(bytes.data());
  std::memcpy(m.transaction_id.data(), bytes.data() + 8, 12);
  std::size_t pos = kHeaderSize;
  while (pos < end) {
    if (end - pos < 4) return std::unexpected(ParseError::BadAttribute);
    std::uint16_t type = be16(bytes.data() + pos);
    std::size_t len = be16(bytes.data() + pos + 2);
    // Values are padded to four bytes, and the padding is not part of len: a len of 5 takes up 8
    // bytes.
    std::size_t padded = (len + 3) & ~std::size_t{3};
    // The check above leaves at least 4 bytes, so this subtraction cannot wrap below zero.
    if (padded > end - pos - 4) return std::unexpected(ParseError::BadAttribute);
    const std::uint8_t* value = bytes.data() + pos + 4;
    if (type == attr::kFingerprint) {
      // The attribute takes 8 bytes, header included, so this also requires it to be the last one.
      if (len != 4 || pos + 8 != end) return std::unexpected(ParseError::BadFingerprint);
      // The CRC covers everything before this attribute, including the header with its length as
      // received.
      std::uint32_t expected = crc32(bytes.subspan(0, pos)) ^ kFingerprintXor;
      if (be32(value) != expected) return std::unexpected(ParseError::BadFingerprint);
      m.has_fingerprint = true;
    } else if (!m.integrity_offset) {
      // Entered only until MESSAGE-INTEGRITY has been recorded; that attribute itself is still
      // stored, while later ones are skipped because the HMAC does not cover them.
      if (type == attr::kMessageIntegrity) {
        if (len != 20) return std::unexpected(ParseError::BadAttribute);
        m.integrity_offset = pos;
      }
      m.attributes.push_back(Attribute{type, std::vector<std::uint8_t>(value, value + len)});
    }
    pos += 4 + padded;
  }
  return m;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // The low byte of the running value picks the table entry, matching the table's low-bit-first
  // order. The ASCII digits 123456789 give 0xCBF43926, the usual check value.
  for (std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  // An empty span may have a null data pointer, which OpenSSL can take as no key given; this
  // supplies a real address with length 0.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha1(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

bool verify_integrity(std::span<const std::uint8_t> raw, const Message& message, std::span<const std::uint8_t> key) {
  if (!message.integrity_offset) return false;
  std::size_t off = *message.integrity_offset;
  // 24 is the 4-byte attribute header plus the 20-byte code. The check guards the reads below if
  // `raw` is shorter than the message that was parsed.
  if (off + 24 > raw.size()) return false;
  // The length field counts up to and including MESSAGE-INTEGRITY while the HMAC is computed.
  std::vector<std::uint8_t> head(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(off));
  // With the attribute at offset 60 the length becomes 60 + 24 - 20 = 64, so a fingerprint that
  // follows is not counted. The change is made in a copy; `raw` stays as received.
  set_length(head, off + 24 - kHeaderSize);
  auto mac = hmac_sha1(key, head);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of the code matched.
  return CRYPTO_memcmp(mac.data(), raw.data() + off + 4, 20) == 0;
}

bool verify_integrity(std::span<const std::uint8_t> raw, const Message& message, std::string_view key) {
  return verify_integrity(raw, message, as_bytes(key));
}

std::optional<SocketAddress> decode_address(std::span<const std::uint8_t> value, bool xored, const TransactionId& id) {
  if (value.size() < 4) return std::nullopt;
  std::uint8_t family = value[1];
  std::uint16_t port = be16(value.data() + 2);
  // The port is XORed with the cookie's upper half: 3478 (0x0D96) travels as 0x2C84.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, id.data(), 12);
  SocketAddress out;
  out.port = port;
  if (family == 1) {
    if (value.size() < 8) return std::nullopt;
    out.ip.family = AddressFamily::V4;
    for (int i = 0; i < 4; ++i) out.ip.bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
  } else if (family == 2) {
    if (value.size() < 20) return std::nullopt;
    out.ip.family = AddressFamily::V6;
    for (int i = 0; i < 16; ++i) out.ip.bytes[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
  } else {
    return std::nullopt;
  }
  return out;
}

// Mirrors decode_address: a zero byte, the family (1 or 2), the port and the address. The id must
// be that of the message that will carry the value, or the receiver cannot undo an IPv6 mask.
std::vector<std::uint8_t> encode_address(const SocketAddress& address, bool xored, const TransactionId& id) {
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, id.data(), 12);
  std::vector<std::uint8_t> out;
  out.push_back(0);
  out.push_back(address.ip.is_v4() ? 1 : 2);
  put16(out, xored ? static_cast<std::uint16_t>(address.port ^ (kMagicCookie >> 16)) : address.port);
  std::size_t n = address.ip.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(address.ip.bytes[i] ^ (xored ? mask[i] : 0)));
  return out;
}

MessageBuilder::MessageBuilder(std::uint16_t type, const TransactionId& id) : id_(id) {
  bytes_.reserve(128);
  put16(bytes_, type);
  // The length stays zero until finish fills it in.
  put16(bytes_, 0);
  put32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), id.begin(), id.end());
}

MessageBuilder& MessageBuilder::add(std::uint16_t attr_type, std::span<const std::uint8_t> value) {
  put16(bytes_, attr_type);
  // The unpadded size is written, as parse expects. The header is 20 bytes, so padding the whole
  // buffer to a multiple of 4 also aligns the next attribute.
  put16(bytes_, static_cast<std::uint16_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::uint16_t attr_type, std::string_view value) {
  return add(attr_type, as_bytes(value));
}

MessageBuilder& MessageBuilder::add_u32(std::uint16_t attr_type, std::uint32_t value) {
  std::vector<std::uint8_t> v;
  put32(v, value);
  return add(attr_type, v);
}

MessageBuilder& MessageBuilder::add_u64(std::uint16_t attr_type, std::uint64_t value) {
  std::vector<std::uint8_t> v;
  put32(v, static_cast<std::uint32_t>(value >> 32));
  put32(v, static_cast<std::uint32_t>(value));
  return add(attr_type, v);
}

MessageBuilder& MessageBuilder::add_flag(std::uint16_t attr_type) { return add(attr_type, {}); }

MessageBuilder& MessageBuilder::add_address(std::uint16_t attr_type, const SocketAddress& address) {
  return add(attr_type, encode_address(address, attr_type != attr::kMappedAddress, id_));
}

MessageBuilder& MessageBuilder::add_error_code(std::uint16_t code, std::string_view reason) {
  // Two reserved bytes, then hundreds and remainder: 438 is stored as 4 and 38.
  std::vector<std::uint8_t> v{0, 0, static_cast<std::uint8_t>((code / 100) & 0x07), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::kErrorCode, v);
}

std::vector<std::uint8_t> MessageBuilder::finish(std::span<const std::uint8_t> integrity_key, bool fingerprint) {
  if (!integrity_key.empty()) {
    // The length must already count the 24 bytes about to be added, since verify_integrity hashes
    // it that way: a 60-byte buffer gets 64.
    set_length(bytes_, bytes_.size() + 24 - kHeaderSize);
    auto mac = hmac_sha1(integrity_key, bytes_);
    add(attr::kMessageIntegrity, mac);
  }
  if (fingerprint) {
    // The same holds for the fingerprint's 8 bytes: after the 84 bytes above, the length becomes
    // 72.
    set_length(bytes_, bytes_.size() + 8 - kHeaderSize);
    std::uint32_t crc = crc32(bytes_) ^ kFingerprintXor;
    std::vector<std::uint8_t> v;
    put32(v, crc);
    add(attr::kFingerprint, v);
  }
  // Needed when neither attribute was added; otherwise it writes the same value again.
  set_length(bytes_, bytes_.size() - kHeaderSize);
  // A member is not moved implicitly on return, so without std::move the buffer would be copied.
  return std::move(bytes_);
}

std::vector<std::uint8_t> MessageBuilder::finish(std::string_view integrity_key, bool fingerprint) {
  return finish(as_bytes(integrity_key), fingerprint);
}

}  // namespace tavimo::rtc::stun
