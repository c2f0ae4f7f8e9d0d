#pragma once
// The error of every fallible operation of the peer transport.
#include <string>
#include <string_view>
#include <system_error>

namespace tavimo::client {

struct PeerError {
  enum class Kind { Io, Rtc, Unexpected };

  Kind kind = Kind::Unexpected;
  std::error_code io;  // Io only
  std::string text;    // Rtc and Unexpected

  static PeerError from_io(std::error_code ec) { return {Kind::Io, ec, {}}; }
  static PeerError rtc(std::string text) { return {Kind::Rtc, {}, std::move(text)}; }
  static PeerError unexpected(std::string text) { return {Kind::Unexpected, {}, std::move(text)}; }
  // Any error of the stack, by its display text.
  static PeerError from_stack(std::string_view display) { return rtc(std::string(display)); }

  // "io: <system text>", "rtc: <text>", or the text alone.
  std::string to_string() const;
  bool operator==(const PeerError&) const = default;
};

}  // namespace tavimo::client
