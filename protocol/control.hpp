#pragma once
// Binary messages of the "control" (reliable, ordered) and "control-lossy" (unordered, no retransmission)
// data channels: a tag byte followed by a little-endian body.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "protocol/session_id.hpp"

namespace tavimo::protocol {

using ControlBytes = std::vector<std::uint8_t>;

// A member's session id as the relayed path carries it in front of a control message.

inline constexpr std::size_t kMaxControlMessageBytes = 8192;
inline constexpr std::size_t kMaxControlTextBytes = 8185;   // 7 bytes of header + text = 8192
inline constexpr std::size_t kMaxCursorImageBytes = 8179;   // 13 bytes of header + image = 8192

inline constexpr std::string_view kControlChannelLabel = "control";
inline constexpr std::string_view kControlLossyChannelLabel = "control-lossy";

// One controller's state in XInput gamepad order (12 bytes on the wire).
struct GamepadReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;

  // A controller at rest: no button, both triggers and all four axes at 0.
  bool is_neutral() const;
  friend bool operator==(const GamepadReport&, const GamepadReport&) = default;
};

// Why the host has no virtual controller for the viewer.
enum class GamepadUnavailableReason : std::uint8_t { NoDriver = 1, Failed = 2, NoSlot = 3 };
// Why the host refused an input.
enum class InputRefusal : std::uint8_t { OwnWindow = 1, HostShortcut = 2 };

std::string_view debug_text(GamepadUnavailableReason reason);  // the variant name, e.g. "NoSlot"
std::string_view debug_text(InputRefusal reason);

// The host's transmission statistics over one report window. An absent optional value travels as 0xFFFF;
// a present one is capped at 0xFFFE so that it never reads back as absent.
struct HostStatsWindow {
  std::uint16_t window_ms = 0;
  std::uint16_t target_fps = 0;
  std::optional<std::uint16_t> captured;
  std::optional<std::uint16_t> skipped;
  std::uint16_t sent = 0;
  std::uint16_t dropped_packets = 0;
  std::optional<std::uint16_t> encode_p50;  // tenths of a millisecond, likewise the next three
  std::optional<std::uint16_t> host_p50;
  std::optional<std::uint16_t> host_p95;
  std::optional<std::uint16_t> send_wait;
  std::uint32_t bitrate_kbps = 0;
  std::optional<std::uint16_t> uplink_loss;
  std::optional<std::uint16_t> uplink_rtt;
  std::uint16_t keyframe_requests = 0;

  friend bool operator==(const HostStatsWindow&, const HostStatsWindow&) = default;
};

enum class ControlChannel { Control, ControlLossy };
std::string_view channel_label(ControlChannel channel);  // "control" or "control-lossy"

struct DecodeError {
  enum class Kind {
    Empty,       // no bytes at all
    UnknownTag,  // value: the tag byte
    Truncated,   // value: the length of the whole message
    TooLong,     // value: the declared text or image length
    NotUtf8,
  };
  Kind kind = Kind::Empty;
  std::size_t value = 0;

  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// A cursor image too large for one message. Cutting it would send a corrupt PNG, so it is refused.
struct EncodeError {
  std::size_t image_length = 0;

  std::string message() const;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

struct ControlMessage {
  struct Ping {
    std::uint32_t seq = 0;
    std::uint64_t sent_us = 0;  // viewer's wall clock, microseconds since the Unix epoch
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    std::uint32_t seq = 0;      // copied from the ping
    std::uint64_t sent_us = 0;  // copied from the ping
    std::uint64_t host_us = 0;  // host's wall clock when it answered
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct KeyDown {
    std::uint32_t seq = 0;
    std::uint16_t scan = 0;  // set-1 scan code without its E0 prefix; Pause is 0xE11D
    bool extended = false;   // the key has the E0 prefix
    friend bool operator==(const KeyDown&, const KeyDown&) = default;
  };
  struct KeyUp {
    std::uint32_t seq = 0;
    std::uint16_t scan = 0;
    bool extended = false;
    friend bool operator==(const KeyUp&, const KeyUp&) = default;
  };
  struct MouseMove {
    std::uint32_t seq = 0;
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
  };
  struct MouseAbs {
    std::uint32_t seq = 0;
    std::uint16_t x = 0;  // 0 to 65535 across the host's capture area
    std::uint16_t y = 0;
    friend bool operator==(const MouseAbs&, const MouseAbs&) = default;
  };
  struct Button {
    std::uint32_t seq = 0;
    std::uint8_t button = 0;  // 1 left, 2 right, 3 middle, 4 back, 5 forward
    bool pressed = false;
    friend bool operator==(const Button&, const Button&) = default;
  };
  struct Wheel {
    std::uint32_t seq = 0;
    std::int16_t dx = 0;  // wheel units, 120 per notch
    std::int16_t dy = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  struct ReleaseAll {
    std::uint32_t seq = 0;
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };
  struct SwitchMonitor {
    std::int8_t step = 0;  // places to move in the host's monitor list, wrapping around
    friend bool operator==(const SwitchMonitor&, const SwitchMonitor&) = default;
  };
  struct Gamepad {
    std::uint32_t seq = 0;
    std::uint8_t pad = 0;  // the viewer's controller slot, 0 to 3
    GamepadReport report;
    friend bool operator==(const Gamepad&, const Gamepad&) = default;
  };
  struct Text {
    std::uint32_t seq = 0;
    std::string text;  // UTF-8 for the host to type
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Injected {
    std::uint32_t seq = 0;      // the input the host injected
    std::uint64_t host_us = 0;  // host's wall clock when it handled that input
    friend bool operator==(const Injected&, const Injected&) = default;
  };
  struct Rumble {
    std::uint8_t pad = 0;
    std::uint8_t left = 0;   // large motor
    std::uint8_t right = 0;  // small motor
    friend bool operator==(const Rumble&, const Rumble&) = default;
  };
  struct GamepadUnavailable {
    GamepadUnavailableReason reason = GamepadUnavailableReason::Failed;
    friend bool operator==(const GamepadUnavailable&, const GamepadUnavailable&) = default;
  };
  struct InputBlocked {
    bool blocked = false;  // the host's focus window is elevated and injected input does not reach it
    friend bool operator==(const InputBlocked&, const InputBlocked&) = default;
  };
  struct InputRefused {
    InputRefusal reason = InputRefusal::OwnWindow;
    friend bool operator==(const InputRefused&, const InputRefused&) = default;
  };
  struct HostStats {
    HostStatsWindow stats;
    friend bool operator==(const HostStats&, const HostStats&) = default;
  };
  struct CursorPos {
    std::uint16_t x = 0;  // 0 to 65535 across the host's capture area
    std::uint16_t y = 0;
    bool inside = false;  // showing and inside the capture area
    bool shown = false;   // the system cursor is showing at all
    friend bool operator==(const CursorPos&, const CursorPos&) = default;
  };
  struct CursorShape {
    std::uint16_t serial = 0;  // counts up from 1 per new shape, skipping 0
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> png;  // not checked to be a PNG
    friend bool operator==(const CursorShape&, const CursorShape&) = default;
  };

  using Body = std::variant<Ping, Pong, KeyDown, KeyUp, MouseMove, MouseAbs, Button, Wheel, ReleaseAll,
                            SwitchMonitor, Gamepad, Text, Injected, Rumble, GamepadUnavailable, InputBlocked,
                            InputRefused, HostStats, CursorPos, CursorShape>;
  Body body;

  // What one encoding wrote. `text_taken` is, for a text message, how many bytes of the text went in: all of
  // them unless the text is longer than kMaxControlTextBytes, in which case it was cut at a character
  // boundary and the sender sends text.substr(text_taken) in further messages. 0 for every other kind.
  struct Encoded {
    ControlBytes bytes;
    std::size_t text_taken = 0;
  };

  // Appends the binary form to `out`; the value is `text_taken` as above. Fails only for a cursor image
  // over kMaxCursorImageBytes, leaving `out` as it was.
  std::expected<std::size_t, EncodeError> encode_into(ControlBytes& out) const;
  std::expected<Encoded, EncodeError> encode() const;

  // One complete data-channel message. Bytes after a complete body are ignored; field values are not
  // validated (the receiver refuses what it cannot use).
  static std::expected<ControlMessage, DecodeError> decode(std::span<const std::uint8_t> bytes);

  std::string_view kind_name() const;  // "ping", "key_down", ... for log and telemetry lines
  std::uint8_t tag() const;
  ControlChannel channel() const;

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// Descriptions: the members in wire order. Integers travel little-endian in their own width, flags as one
// byte, reasons as their byte, optional counters as kAbsent-or-value; a kind's last member may be a text or
// an image, sent as a 16-bit length and its bytes.
BOOST_DESCRIBE_STRUCT(GamepadReport, (), (buttons, left_trigger, right_trigger, thumb_lx, thumb_ly, thumb_rx, thumb_ry))
BOOST_DESCRIBE_STRUCT(HostStatsWindow, (),
                      (window_ms, target_fps, captured, skipped, sent, dropped_packets, encode_p50, host_p50, host_p95,
                       send_wait, bitrate_kbps, uplink_loss, uplink_rtt, keyframe_requests))
BOOST_DESCRIBE_STRUCT(ControlMessage::Ping, (), (seq, sent_us))
BOOST_DESCRIBE_STRUCT(ControlMessage::Pong, (), (seq, sent_us, host_us))
BOOST_DESCRIBE_STRUCT(ControlMessage::KeyDown, (), (seq, scan, extended))
BOOST_DESCRIBE_STRUCT(ControlMessage::KeyUp, (), (seq, scan, extended))
BOOST_DESCRIBE_STRUCT(ControlMessage::MouseMove, (), (seq, dx, dy))
BOOST_DESCRIBE_STRUCT(ControlMessage::MouseAbs, (), (seq, x, y))
BOOST_DESCRIBE_STRUCT(ControlMessage::Button, (), (seq, button, pressed))
BOOST_DESCRIBE_STRUCT(ControlMessage::Wheel, (), (seq, dx, dy))
BOOST_DESCRIBE_STRUCT(ControlMessage::ReleaseAll, (), (seq))
BOOST_DESCRIBE_STRUCT(ControlMessage::SwitchMonitor, (), (step))
BOOST_DESCRIBE_STRUCT(ControlMessage::Gamepad, (), (seq, pad, report))
BOOST_DESCRIBE_STRUCT(ControlMessage::Text, (), (seq, text))
BOOST_DESCRIBE_STRUCT(ControlMessage::Injected, (), (seq, host_us))
BOOST_DESCRIBE_STRUCT(ControlMessage::Rumble, (), (pad, left, right))
BOOST_DESCRIBE_STRUCT(ControlMessage::GamepadUnavailable, (), (reason))
BOOST_DESCRIBE_STRUCT(ControlMessage::InputBlocked, (), (blocked))
BOOST_DESCRIBE_STRUCT(ControlMessage::InputRefused, (), (reason))
BOOST_DESCRIBE_STRUCT(ControlMessage::HostStats, (), (stats))
BOOST_DESCRIBE_STRUCT(ControlMessage::CursorPos, (), (x, y, inside, shown))
BOOST_DESCRIBE_STRUCT(ControlMessage::CursorShape, (), (serial, hotspot_x, hotspot_y, width, height, png))

// The 8-byte little-endian session id followed by the encoded message, for the server-relayed path.
ControlBytes relay_frame(SessionId session, std::span<const std::uint8_t> message);

}  // namespace tavimo::protocol
