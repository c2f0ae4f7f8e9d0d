#include "protocol/control.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tavimo::protocol {

namespace {

using M = ControlMessage;

constexpr std::size_t kKinds = std::variant_size_v<M::Body>;

// Indexed by the variant's position in ControlMessage::Body.
constexpr std::array<std::uint8_t, kKinds> kTags = {1,  2,  16, 17, 18, 19, 20, 21, 22, 34,
                                                    23, 30, 24, 25, 26, 27, 28, 29, 32, 33};
constexpr std::array<std::string_view, kKinds> kKindNames = {
    "ping",          "pong",           "key_down",   "key_up",
    "mouse_move",    "mouse_abs",      "button",     "wheel",
    "release_all",   "switch_monitor", "gamepad",    "text",
    "injected",      "rumble",         "gamepad_unavailable", "input_blocked",
    "input_refused", "host_stats",     "cursor_pos", "cursor_shape"};

constexpr std::size_t kTextHeader = 7;
constexpr std::size_t kCursorShapeHeader = 13;
constexpr std::uint16_t kAbsent = 0xFFFF;
constexpr std::uint16_t kMaxPresent = 0xFFFE;

// Cut of a text at or below `limit` that does not split a multi-byte sequence: steps back over at most three
// continuation bytes, so a long text always makes progress even when it is not valid UTF-8.
std::size_t text_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return cut;
}

class Writer {
 public:
  explicit Writer(std::uint8_t* p) : p_(p) {}
  void u8(std::uint8_t v) { *p_++ = v; }
  void flag(bool v) { *p_++ = v ? 1 : 0; }
  void u16(std::uint16_t v) {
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
  void opt16(const std::optional<std::uint16_t>& v) { u16(v ? std::min(*v, kMaxPresent) : kAbsent); }
  void bytes(const void* data, std::size_t n) {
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
  bool flag() { return *p_++ != 0; }
  std::uint16_t u16() {
    auto v = static_cast<std::uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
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

// Body sizes including the tag; text and cursor_shape give their fixed header.
constexpr std::size_t fixed_size(const M::Ping&) { return 13; }
constexpr std::size_t fixed_size(const M::Pong&) { return 21; }
constexpr std::size_t fixed_size(const M::KeyDown&) { return 8; }
constexpr std::size_t fixed_size(const M::KeyUp&) { return 8; }
constexpr std::size_t fixed_size(const M::MouseMove&) { return 9; }
constexpr std::size_t fixed_size(const M::MouseAbs&) { return 9; }
constexpr std::size_t fixed_size(const M::Button&) { return 7; }
constexpr std::size_t fixed_size(const M::Wheel&) { return 9; }
constexpr std::size_t fixed_size(const M::ReleaseAll&) { return 5; }
constexpr std::size_t fixed_size(const M::SwitchMonitor&) { return 2; }
constexpr std::size_t fixed_size(const M::Gamepad&) { return 18; }
constexpr std::size_t fixed_size(const M::Text&) { return kTextHeader; }
constexpr std::size_t fixed_size(const M::Injected&) { return 13; }
constexpr std::size_t fixed_size(const M::Rumble&) { return 4; }
constexpr std::size_t fixed_size(const M::GamepadUnavailable&) { return 2; }
constexpr std::size_t fixed_size(const M::InputBlocked&) { return 2; }
constexpr std::size_t fixed_size(const M::InputRefused&) { return 2; }
constexpr std::size_t fixed_size(const M::HostStats&) { return 31; }
constexpr std::size_t fixed_size(const M::CursorPos&) { return 7; }
constexpr std::size_t fixed_size(const M::CursorShape&) { return kCursorShapeHeader; }

void write_body(Writer& w, const M::Ping& m) {
  w.u32(m.seq);
  w.u64(m.sent_us);
}
void write_body(Writer& w, const M::Pong& m) {
  w.u32(m.seq);
  w.u64(m.sent_us);
  w.u64(m.host_us);
}
void write_body(Writer& w, const M::KeyDown& m) {
  w.u32(m.seq);
  w.u16(m.scan);
  w.flag(m.extended);
}
void write_body(Writer& w, const M::KeyUp& m) {
  w.u32(m.seq);
  w.u16(m.scan);
  w.flag(m.extended);
}
void write_body(Writer& w, const M::MouseMove& m) {
  w.u32(m.seq);
  w.i16(m.dx);
  w.i16(m.dy);
}
void write_body(Writer& w, const M::MouseAbs& m) {
  w.u32(m.seq);
  w.u16(m.x);
  w.u16(m.y);
}
void write_body(Writer& w, const M::Button& m) {
  w.u32(m.seq);
  w.u8(m.button);
  w.flag(m.pressed);
}
void write_body(Writer& w, const M::Wheel& m) {
  w.u32(m.seq);
  w.i16(m.dx);
  w.i16(m.dy);
}
void write_body(Writer& w, const M::ReleaseAll& m) { w.u32(m.seq); }
void write_body(Writer& w, const M::SwitchMonitor& m) { w.i8(m.step); }
void write_body(Writer& w, const M::Gamepad& m) {
  w.u32(m.seq);
  w.u8(m.pad);
  w.u16(m.report.buttons);
  w.u8(m.report.left_trigger);
  w.u8(m.report.right_trigger);
  w.i16(m.report.thumb_lx);
  w.i16(m.report.thumb_ly);
  w.i16(m.report.thumb_rx);
  w.i16(m.report.thumb_ry);
}
void write_body(Writer& w, const M::Injected& m) {
  w.u32(m.seq);
  w.u64(m.host_us);
}
void write_body(Writer& w, const M::Rumble& m) {
  w.u8(m.pad);
  w.u8(m.left);
  w.u8(m.right);
}
void write_body(Writer& w, const M::GamepadUnavailable& m) { w.u8(static_cast<std::uint8_t>(m.reason)); }
void write_body(Writer& w, const M::InputBlocked& m) { w.flag(m.blocked); }
void write_body(Writer& w, const M::InputRefused& m) { w.u8(static_cast<std::uint8_t>(m.reason)); }
void write_body(Writer& w, const M::HostStats& m) {
  const HostStatsWindow& s = m.stats;
  w.u16(s.window_ms);
  w.u16(s.target_fps);
  w.opt16(s.captured);
  w.opt16(s.skipped);
  w.u16(s.sent);
  w.u16(s.dropped_packets);
  w.opt16(s.encode_p50);
  w.opt16(s.host_p50);
  w.opt16(s.host_p95);
  w.opt16(s.send_wait);
  w.u32(s.bitrate_kbps);
  w.opt16(s.uplink_loss);
  w.opt16(s.uplink_rtt);
  w.u16(s.keyframe_requests);
}
void write_body(Writer& w, const M::CursorPos& m) {
  w.u16(m.x);
  w.u16(m.y);
  w.flag(m.inside);
  w.flag(m.shown);
}

// Grows `out` by `n` bytes and gives a writer at the first new one.
Writer append(ControlBytes& out, std::size_t n) {
  std::size_t old = out.size();
  out.resize(old + n);
  return Writer(out.data() + old);
}

template <class T>
std::expected<std::size_t, EncodeError> encode_kind(const T& m, std::uint8_t tag, ControlBytes& out) {
  if constexpr (std::is_same_v<T, M::Text>) {
    std::size_t n = text_cut(m.text, kMaxControlTextBytes);
    Writer w = append(out, kTextHeader + n);
    w.u8(tag);
    w.u32(m.seq);
    w.u16(static_cast<std::uint16_t>(n));
    w.bytes(m.text.data(), n);
    return n;
  } else if constexpr (std::is_same_v<T, M::CursorShape>) {
    if (m.png.size() > kMaxCursorImageBytes) return std::unexpected(EncodeError{m.png.size()});
    Writer w = append(out, kCursorShapeHeader + m.png.size());
    w.u8(tag);
    w.u16(m.serial);
    w.u16(m.hotspot_x);
    w.u16(m.hotspot_y);
    w.u16(m.width);
    w.u16(m.height);
    w.u16(static_cast<std::uint16_t>(m.png.size()));
    w.bytes(m.png.data(), m.png.size());
    return 0;
  } else {
    Writer w = append(out, fixed_size(m));
    w.u8(tag);
    write_body(w, m);
    return 0;
  }
}

std::size_t encoded_size(const M::Body& body) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Text>) return kTextHeader + text_cut(m.text, kMaxControlTextBytes);
        else if constexpr (std::is_same_v<T, M::CursorShape>) return kCursorShapeHeader + m.png.size();
        else return fixed_size(m);
      },
      body);
}

DecodeError truncated(std::size_t length) { return {DecodeError::Kind::Truncated, length}; }

template <class T>
std::expected<ControlMessage, DecodeError> decode_kind(std::span<const std::uint8_t> in) {
  const std::size_t length = in.size();
  if (length < fixed_size(T{})) return std::unexpected(truncated(length));
  Reader r(in.data() + 1);
  T m;
  if constexpr (std::is_same_v<T, M::Ping>) {
    m.seq = r.u32();
    m.sent_us = r.u64();
  } else if constexpr (std::is_same_v<T, M::Pong>) {
    m.seq = r.u32();
    m.sent_us = r.u64();
    m.host_us = r.u64();
  } else if constexpr (std::is_same_v<T, M::KeyDown> || std::is_same_v<T, M::KeyUp>) {
    m.seq = r.u32();
    m.scan = r.u16();
    m.extended = r.flag();
  } else if constexpr (std::is_same_v<T, M::MouseMove> || std::is_same_v<T, M::Wheel>) {
    m.seq = r.u32();
    m.dx = r.i16();
    m.dy = r.i16();
  } else if constexpr (std::is_same_v<T, M::MouseAbs>) {
    m.seq = r.u32();
    m.x = r.u16();
    m.y = r.u16();
  } else if constexpr (std::is_same_v<T, M::Button>) {
    m.seq = r.u32();
    m.button = r.u8();
    m.pressed = r.flag();
  } else if constexpr (std::is_same_v<T, M::ReleaseAll>) {
    m.seq = r.u32();
  } else if constexpr (std::is_same_v<T, M::SwitchMonitor>) {
    m.step = r.i8();
  } else if constexpr (std::is_same_v<T, M::Gamepad>) {
    m.seq = r.u32();
    m.pad = r.u8();
    m.report.buttons = r.u16();
    m.report.left_trigger = r.u8();
    m.report.right_trigger = r.u8();
    m.report.thumb_lx = r.i16();
    m.report.thumb_ly = r.i16();
    m.report.thumb_rx = r.i16();
    m.report.thumb_ry = r.i16();
  } else if constexpr (std::is_same_v<T, M::Text>) {
    m.seq = r.u32();
    std::size_t n = r.u16();
    // The declared length is judged before the bytes that are present.
    if (n > kMaxControlTextBytes) return std::unexpected(DecodeError{DecodeError::Kind::TooLong, n});
    if (length - kTextHeader < n) return std::unexpected(truncated(length));
    std::string_view text(reinterpret_cast<const char*>(r.here()), n);
    if (!core::is_valid_utf8(text)) return std::unexpected(DecodeError{DecodeError::Kind::NotUtf8, 0});
    m.text.assign(text);
  } else if constexpr (std::is_same_v<T, M::Injected>) {
    m.seq = r.u32();
    m.host_us = r.u64();
  } else if constexpr (std::is_same_v<T, M::Rumble>) {
    m.pad = r.u8();
    m.left = r.u8();
    m.right = r.u8();
  } else if constexpr (std::is_same_v<T, M::GamepadUnavailable>) {
    // Unknown reasons read as the generic failure rather than refusing the message.
    switch (r.u8()) {
      case 1: m.reason = GamepadUnavailableReason::NoDriver; break;
      case 3: m.reason = GamepadUnavailableReason::NoSlot; break;
      default: m.reason = GamepadUnavailableReason::Failed; break;
    }
  } else if constexpr (std::is_same_v<T, M::InputBlocked>) {
    m.blocked = r.flag();
  } else if constexpr (std::is_same_v<T, M::InputRefused>) {
    m.reason = r.u8() == 2 ? InputRefusal::HostShortcut : InputRefusal::OwnWindow;
  } else if constexpr (std::is_same_v<T, M::HostStats>) {
    HostStatsWindow& s = m.stats;
    s.window_ms = r.u16();
    s.target_fps = r.u16();
    s.captured = r.opt16();
    s.skipped = r.opt16();
    s.sent = r.u16();
    s.dropped_packets = r.u16();
    s.encode_p50 = r.opt16();
    s.host_p50 = r.opt16();
    s.host_p95 = r.opt16();
    s.send_wait = r.opt16();
    s.bitrate_kbps = r.u32();
    s.uplink_loss = r.opt16();
    s.uplink_rtt = r.opt16();
    s.keyframe_requests = r.u16();
  } else if constexpr (std::is_same_v<T, M::CursorPos>) {
    m.x = r.u16();
    m.y = r.u16();
    m.inside = r.flag();
    m.shown = r.flag();
  } else if constexpr (std::is_same_v<T, M::CursorShape>) {
    m.serial = r.u16();
    m.hotspot_x = r.u16();
    m.hotspot_y = r.u16();
    m.width = r.u16();
    m.height = r.u16();
    std::size_t n = r.u16();
    if (n > kMaxCursorImageBytes) return std::unexpected(DecodeError{DecodeError::Kind::TooLong, n});
    if (length - kCursorShapeHeader < n) return std::unexpected(truncated(length));
    m.png.assign(r.here(), r.here() + n);
  } else {
    static_assert(sizeof(T) == 0, "every kind needs a reader");
  }
  return ControlMessage{std::move(m)};
}

}  // namespace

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
  return fmt::format("cursor PNG of {} bytes over the limit of {}", image_length, kMaxCursorImageBytes);
}

std::expected<std::size_t, EncodeError> ControlMessage::encode_into(ControlBytes& out) const {
  const std::uint8_t t = tag();
  return std::visit([&](const auto& m) { return encode_kind(m, t, out); }, body);
}

std::expected<ControlMessage::Encoded, EncodeError> ControlMessage::encode() const {
  Encoded result;
  result.bytes.reserve(std::max<std::size_t>(24, encoded_size(body)));
  auto taken = encode_into(result.bytes);
  if (!taken) return std::unexpected(taken.error());
  result.text_taken = *taken;
  return result;
}

std::expected<ControlMessage, DecodeError> ControlMessage::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(DecodeError{DecodeError::Kind::Empty, 0});
  switch (bytes[0]) {
    case 1: return decode_kind<Ping>(bytes);
    case 2: return decode_kind<Pong>(bytes);
    case 16: return decode_kind<KeyDown>(bytes);
    case 17: return decode_kind<KeyUp>(bytes);
    case 18: return decode_kind<MouseMove>(bytes);
    case 19: return decode_kind<MouseAbs>(bytes);
    case 20: return decode_kind<Button>(bytes);
    case 21: return decode_kind<Wheel>(bytes);
    case 22: return decode_kind<ReleaseAll>(bytes);
    case 23: return decode_kind<Gamepad>(bytes);
    case 24: return decode_kind<Injected>(bytes);
    case 25: return decode_kind<Rumble>(bytes);
    case 26: return decode_kind<GamepadUnavailable>(bytes);
    case 27: return decode_kind<InputBlocked>(bytes);
    case 28: return decode_kind<InputRefused>(bytes);
    case 29: return decode_kind<HostStats>(bytes);
    case 30: return decode_kind<Text>(bytes);
    case 32: return decode_kind<CursorPos>(bytes);
    case 33: return decode_kind<CursorShape>(bytes);
    case 34: return decode_kind<SwitchMonitor>(bytes);
    default: return std::unexpected(DecodeError{DecodeError::Kind::UnknownTag, bytes[0]});
  }
}

std::string_view ControlMessage::kind_name() const { return kKindNames[body.index()]; }

std::uint8_t ControlMessage::tag() const { return kTags[body.index()]; }

ControlChannel ControlMessage::channel() const {
  if (std::holds_alternative<MouseMove>(body) || std::holds_alternative<MouseAbs>(body) ||
      std::holds_alternative<HostStats>(body) || std::holds_alternative<CursorPos>(body)) {
    return ControlChannel::ControlLossy;
  }
  return ControlChannel::Control;
}

ControlBytes relay_frame(SessionId session, std::span<const std::uint8_t> message) {
  ControlBytes out(8 + message.size());
  Writer w(out.data());
  w.u64(session.value);
  w.bytes(message.data(), message.size());
  return out;
}

}  // namespace tavimo::protocol
