/*
 * Converts remote-control messages to and from a compact binary form: one tag byte, the fixed
 * members in described order with integers little-endian, then for some kinds a 16-bit length and
 * a text or PNG. Encoding visits the variant and sizes the output before an unchecked Writer fills
 * it. Decoding picks a function by the tag byte and checks the length before an unchecked Reader
 * runs. Sizes, writing and reading all derive from the same member descriptions, so reordering or
 * retyping a described member changes the wire format on both sides.
 */
#include "protocol/control.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tavimo::protocol {

namespace {

using M = ControlMessage;

// Sizes the tables below and drives the building of the decoder table, so each follows the
// variant.
constexpr std::size_t kKinds = std::variant_size_v<M::Body>;

// Indexed by the variant's position in ControlMessage::Body.
constexpr std::array<std::uint8_t, kKinds> kTags = {1,  2,  16, 17, 18, 19, 20, 21, 22, 34,
                                                    23, 30, 24, 25, 26, 27, 28, 29, 32, 33};
// Must keep the order of kTags: position 9 is "switch_monitor" with tag 34, between tags 22 and
// 23. A new kind needs an entry in both tables, because a missing last entry compiles and leaves
// an empty name or a zero tag.
constexpr std::array<std::string_view, kKinds> kKindNames = {
    "ping",          "pong",           "key_down",   "key_up",
    "mouse_move",    "mouse_abs",      "button",     "wheel",
    "release_all",   "switch_monitor", "gamepad",    "text",
    "injected",      "rumble",         "gamepad_unavailable", "input_blocked",
    "input_refused", "host_stats",     "cursor_pos", "cursor_shape"};

// An optional 16-bit value has no presence byte; the top value 0xFFFF is given up to mean
// "absent".
constexpr std::uint16_t kAbsent = 0xFFFF;
constexpr std::uint16_t kMaxPresent = 0xFFFE;

// Cut of a text at or below `limit` that does not split a multi-byte sequence: steps back over at most three
// continuation bytes, so a long text always makes progress even when it is not valid UTF-8.
std::size_t text_cut(std::string_view text, std::size_t limit) {
  // This return also guards the loop below, which reads text[cut] and needs at least one byte
  // beyond the limit.
  if (text.size() <= limit) return text.size();
  // Looks at the first byte left out: if it continues a character, the cut lies inside that
  // character. With limit 4 and "abcé", five bytes long, text[4] is a continuation byte, so the
  // cut moves to 3 and the whole "é" waits for the next message.
  std::size_t cut = limit;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return cut;
}

// Writes at a moving pointer without bounds checks. The caller must have sized the buffer for
// everything it writes, which append and relay_frame do.
class Writer {
 public:
  explicit Writer(std::uint8_t* p) : p_(p) {}
  void u8(std::uint8_t v) { *p_++ = v; }
  void flag(bool v) { *p_++ = v ? 1 : 0; }
  void u16(std::uint16_t v) {
    // The low byte goes first whatever the host's byte order, so 0x0102 becomes 02 01.
    p_[0] = static_cast<std::uint8_t>(v);
    p_[1] = static_cast<std::uint8_t>(v >> 8);
    p_ += 2;
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p_[i] = static_cast<std::uint8_t>(v >> (8 * i));
    p_ += 4;
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p_[i] = static_cast<std::uint8_t>(v >> (8 * i));
    p_ += 8;
  }
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  // A present 65535 would read back as absent, so it is lowered to 65534.
  void opt16(const std::optional<std::uint16_t>& v) { u16(v ? std::min(*v, kMaxPresent) : kAbsent); }
  void bytes(const void* data, std::size_t n) {
    // An empty container may give a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }

 private:
  std::uint8_t* p_;
};

// Reads fixed offsets; the caller has checked that enough bytes remain.
class Reader {
 public:
  explicit Reader(const std::uint8_t* p) : p_(p) {}
  std::uint8_t u8() { return *p_++; }
  // Any nonzero byte reads as true, though the Writer produces only 0 and 1.
  bool flag() { return *p_++ != 0; }
  std::uint16_t u16() {
    auto v = static_cast<std::uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // Each byte is widened before the shift; a plain byte would be promoted to int, and shifting a
    // high byte by 24 could reach the sign bit.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{p_[i]} << (8 * i);
    p_ += 4;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p_[i]} << (8 * i);
    p_ += 8;
    return v;
  }
  std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::optional<std::uint16_t> opt16() {
    std::uint16_t v = u16();
    if (v == kAbsent) return std::nullopt;
    return v;
  }
  const std::uint8_t* here() const { return p_; }

 private:
  const std::uint8_t* p_;
};

// Marks the members of variable length. A blob must be a direct member of its kind, at most one
// per kind, because has_blob does not look into nested structs and encode_kind writes one length.
template <class T>
inline constexpr bool is_blob = std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>;

// Lists the public described members in the order of their description, which is thereby the order
// on the wire.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T, class D>
using member_t = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

// Reasons read back from their byte; an unknown byte reads as the generic one rather than refusing the message.
GamepadUnavailableReason reason_of(std::uint8_t b, GamepadUnavailableReason*) {
  // The pointer parameter is never read; its type selects the overload for the enum being decoded.
  // A new reason needs a case here, or it reads back as Failed.
  switch (b) {
    case 1: return GamepadUnavailableReason::NoDriver;
    case 3: return GamepadUnavailableReason::NoSlot;
    default: return GamepadUnavailableReason::Failed;
  }
}
InputRefusal reason_of(std::uint8_t b, InputRefusal*) { return b == 2 ? InputRefusal::HostShortcut : InputRefusal::OwnWindow; }

// Wire bytes of one fixed member; a blob adds its 16-bit length here and its bytes after the header.
template <class T>
constexpr std::size_t wire_size() {
  if constexpr (is_blob<T> || std::is_same_v<T, std::optional<std::uint16_t>>) {
    // An absent optional takes the same two bytes as a present one, so header sizes are constants.
    return 2;
  } else if constexpr (std::is_same_v<T, bool> || std::is_enum_v<T>) {
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else {
    std::size_t n = 0;
    // Nested structs add just the sum of their members, without padding or a length, so sizeof of
    // the struct plays no part.
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { n += wire_size<member_t<T, decltype(d)>>(); });
    return n;
  }
}

// The tag byte and every fixed member; a text or an image follows.
template <class K>
constexpr std::size_t header_size() {
  return 1 + wire_size<K>();
}

// Picks the encoding by exact type. An integer type without a branch here would land in the last
// one, which expects a described struct.
template <class T>
void put(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.flag(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
    w.opt16(v);
  } else if constexpr (std::is_enum_v<T>) {
    // Only the low byte is kept, so enumerators must lie within 0 to 255.
    w.u8(static_cast<std::uint8_t>(v));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    w.i8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    w.u16(v);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    w.i16(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(v);
  } else {
    // A text or an image is written by its kind, after the fixed members.
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      using D = decltype(d);
      if constexpr (!is_blob<member_t<T, D>>) put(w, v.*D::pointer);
    });
  }
}

// Mirrors put branch by branch; a change to one side must be made to the other, or later members
// are read from the wrong offset.
template <class T>
void get(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.flag();
  } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
    v = r.opt16();
  } else if constexpr (std::is_enum_v<T>) {
    // An enum goes through reason_of, not a cast, so a byte from a peer never becomes a value
    // outside the enumerators. A new enum type needs its own overload.
    v = reason_of(r.u8(), static_cast<T*>(nullptr));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    v = r.u8();
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    v = r.i8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    v = r.u16();
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    v = r.i16();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    v = r.u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    v = r.u64();
  } else {
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      using D = decltype(d);
      // Blobs are skipped here, which leaves the reader at their length field once the fixed
      // members are done.
      if constexpr (!is_blob<member_t<T, D>>) get(r, v.*D::pointer);
    });
  }
}

// The kind's text or image member, if it has one.
template <class K>
constexpr bool has_blob() {
  bool found = false;
  boost::mp11::mp_for_each<Members<K>>([&](auto d) { found = found || is_blob<member_t<K, decltype(d)>>; });
  return found;
}

template <class K>
auto& blob_of(K& m) {
  // K may be const when encoding, hence the stripped comparison. Another kind with a blob needs a
  // branch here unless its member is also called png.
  if constexpr (std::is_same_v<std::remove_const_t<K>, M::Text>) {
    return m.text;
  } else {
    return m.png;
  }
}

// Grows `out` by `n` bytes and gives a writer at the first new one.
Writer append(ControlBytes& out, std::size_t n) {
  std::size_t old = out.size();
  // Existing content is kept, and the pointer is taken after the resize because growing may move
  // the storage.
  out.resize(old + n);
  return Writer(out.data() + old);
}

// How many bytes of the kind's text or image go into one message: a text is cut at a character boundary,
// an image over the limit is refused.
template <class K>
std::expected<std::size_t, EncodeError> blob_taken(const K& m) {
  constexpr std::size_t limit = kMaxControlMessageBytes - header_size<K>();
  const auto& blob = blob_of(m);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(blob)>, std::string>) {
    return text_cut(blob, limit);
  } else {
    // A PNG cut short would be useless, so it is refused whole and the error carries its full
    // size.
    if (blob.size() > limit) return std::unexpected(EncodeError{blob.size()});
    return blob.size();
  }
}

template <class K>
std::expected<std::size_t, EncodeError> encode_kind(const K& m, std::uint8_t tag, ControlBytes& out) {
  if constexpr (has_blob<K>()) {
    // Decided before append, so a refused image leaves the output as it was.
    auto taken = blob_taken(m);
    if (!taken) return std::unexpected(taken.error());
    const std::size_t n = *taken;
    Writer w = append(out, header_size<K>() + n);
    w.u8(tag);
    put(w, m);
    w.u16(static_cast<std::uint16_t>(n));
    w.bytes(blob_of(m).data(), n);
    // Only a text reports its bytes, so that the caller can send the rest from that offset; an
    // image goes whole or not at all and reports 0, as do kinds without a blob.
    return std::is_same_v<K, M::Text> ? n : 0;
  } else {
    Writer w = append(out, header_size<K>());
    w.u8(tag);
    put(w, m);
    return 0;
  }
}

std::size_t encoded_size(const M::Body& body) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using K = std::decay_t<decltype(m)>;
        if constexpr (has_blob<K>()) {
          auto taken = blob_taken(m);
          // This size only guides a reservation, so an image over the limit may count in full
          // here; encoding then reports the error.
          return header_size<K>() + (taken ? *taken : blob_of(m).size());
        } else {
          return header_size<K>();
        }
      },
      body);
}

DecodeError truncated(std::size_t length) { return {DecodeError::Kind::Truncated, length}; }

template <class K>
std::expected<ControlMessage, DecodeError> decode_kind(std::span<const std::uint8_t> in) {
  const std::size_t length = in.size();
  constexpr std::size_t header = header_size<K>();
  // This one check covers the tag, the fixed members and the length field, so the unchecked reads
  // below stay inside the input. A HostStats message of 30 bytes fails here, as its header takes
  // 31.
  if (length < header) return std::unexpected(truncated(length));
  // Starts after the tag byte, which decode has already used to choose this function.
  Reader r(in.data() + 1);
  K m;
  get(r, m);
  if constexpr (has_blob<K>()) {
    std::size_t n = r.u16();
    // The declared length is judged before the bytes that are present.
    if (n > kMaxControlMessageBytes - header) return std::unexpected(DecodeError{DecodeError::Kind::TooLong, n});
    // The subtraction cannot wrap, because length is at least header by now. Bytes beyond the
    // declared n are ignored.
    if (length - header < n) return std::unexpected(truncated(length));
    auto& blob = blob_of(m);
    if constexpr (std::is_same_v<K, M::Text>) {
      std::string_view text(reinterpret_cast<const char*>(r.here()), n);
      // Checked over exactly the n bytes of this message. A valid text split by text_cut passes,
      // since each piece ends between characters.
      if (!core::is_valid_utf8(text)) return std::unexpected(DecodeError{DecodeError::Kind::NotUtf8, 0});
      blob.assign(text);
    } else {
      blob.assign(r.here(), r.here() + n);
    }
  }
  return ControlMessage{std::move(m)};
}

using Decoder = std::expected<ControlMessage, DecodeError> (*)(std::span<const std::uint8_t>);

// Indexed by the tag byte; null for bytes that are no tag.
constexpr std::array<Decoder, 256> kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  // Starts with null everywhere, then fills one slot per kind: tag 34 gets the decoder of
  // alternative 9, while 31 stays null. Tags must be distinct, or the later kind would replace the
  // earlier one.
  std::array<Decoder, 256> out{};
  ((out[kTags[I]] = &decode_kind<std::variant_alternative_t<I, M::Body>>), ...);
  return out;
}(std::make_index_sequence<kKinds>{});

// These checks pin the layout at compile time: the largest text or image plus its header fills a
// message exactly, and a changed member list in the kinds below stops the build.
static_assert(header_size<M::Text>() == kMaxControlMessageBytes - kMaxControlTextBytes);
static_assert(header_size<M::CursorShape>() == kMaxControlMessageBytes - kMaxCursorImageBytes);
static_assert(header_size<M::HostStats>() == 31 && header_size<M::Gamepad>() == 18 && header_size<M::Pong>() == 21);

}  // namespace

// Tests for exact zero with no dead zone, so a stick resting at 1 is not neutral.
bool GamepadReport::is_neutral() const {
  return buttons == 0 && left_trigger == 0 && right_trigger == 0 && thumb_lx == 0 && thumb_ly == 0 &&
         thumb_rx == 0 && thumb_ry == 0;
}

std::string_view debug_text(GamepadUnavailableReason reason) {
  switch (reason) {
    case GamepadUnavailableReason::NoDriver: return "NoDriver";
    case GamepadUnavailableReason::Failed: return "Failed";
    case GamepadUnavailableReason::NoSlot: return "NoSlot";
  }
  // Values outside the enumerators get the same generic name that reason_of gives to unknown
  // bytes.
  return "Failed";
}

std::string_view debug_text(InputRefusal reason) {
  switch (reason) {
    case InputRefusal::OwnWindow: return "OwnWindow";
    case InputRefusal::HostShortcut: return "HostShortcut";
  }
  return "OwnWindow";
}

std::string_view channel_label(ControlChannel channel) {
  return channel == ControlChannel::ControlLossy ? kControlLossyChannelLabel : kControlChannelLabel;
}

// The meaning of value depends on kind: the tag byte, the length of the whole message received, or
// the length declared for the blob.
std::string DecodeError::message() const {
  switch (kind) {
    case Kind::Empty: return "empty message";
    case Kind::UnknownTag: return fmt::format("unknown tag {}", value);
    case Kind::Truncated: return fmt::format("message of {} bytes truncated", value);
    case Kind::TooLong: return fmt::format("cursor PNG or text of {} bytes over the limit", value);
    case Kind::NotUtf8: return "text is not UTF-8";
  }
  return "empty message";
}

std::string EncodeError::message() const {
  // The limit shown is the one blob_taken applies, as the CursorShape assertion ties the two
  // together.
  return fmt::format("cursor PNG of {} bytes over the limit of {}", image_length, kMaxCursorImageBytes);
}

std::expected<std::size_t, EncodeError> ControlMessage::encode_into(ControlBytes& out) const {
  // Taken here because the visitor sees only the payload type, not its position in the variant.
  const std::uint8_t t = tag();
  return std::visit([&](const auto& m) { return encode_kind(m, t, out); }, body);
}

std::expected<ControlMessage::Encoded, EncodeError> ControlMessage::encode() const {
  Encoded result;
  // Reserves the final size up front, with a floor of 24 bytes, so that encode_into need not grow
  // the buffer.
  result.bytes.reserve(std::max<std::size_t>(24, encoded_size(body)));
  auto taken = encode_into(result.bytes);
  if (!taken) return std::unexpected(taken.error());
  result.text_taken = *taken;
  return result;
}

std::expected<ControlMessage, DecodeError> ControlMessage::decode(std::span<const std::uint8_t> bytes) {
  // Must come first, since the table lookup reads bytes[0].
  if (bytes.empty()) return std::unexpected(DecodeError{DecodeError::Kind::Empty, 0});
  Decoder decoder = kDecoders[bytes[0]];
  if (decoder == nullptr) return std::unexpected(DecodeError{DecodeError::Kind::UnknownTag, bytes[0]});
  return decoder(bytes);
}

std::string_view ControlMessage::kind_name() const { return kKindNames[body.index()]; }

std::uint8_t ControlMessage::tag() const { return kTags[body.index()]; }

// Depends on the kind alone. A new kind goes to Control unless it is added to this test.
ControlChannel ControlMessage::channel() const {
  if (std::holds_alternative<MouseMove>(body) || std::holds_alternative<MouseAbs>(body) ||
      std::holds_alternative<HostStats>(body) || std::holds_alternative<CursorPos>(body)) {
    return ControlChannel::ControlLossy;
  }
  return ControlChannel::Control;
}

// Puts the session id in eight little-endian bytes before the unchanged message; session 1 gives
// 01 and seven zero bytes. The message is not decoded, and an empty one yields just the eight
// bytes.
ControlBytes relay_frame(SessionId session, std::span<const std::uint8_t> message) {
  ControlBytes out(8 + message.size());
  Writer w(out.data());
  w.u64(session.value);
  w.bytes(message.data(), message.size());
  return out;
}

}  // namespace tavimo::protocol
