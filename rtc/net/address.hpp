#pragma once
// A UDP socket address (IPv4 or IPv6), kept as plain bytes so it hashes, compares and prints cheaply.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::rtc {

enum class AddressFamily : std::uint8_t { V4, V6 };

struct IpAddress {
  AddressFamily family = AddressFamily::V4;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted IPv4 or textual IPv6 (no zone, no brackets); nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return family == AddressFamily::V4; }
  bool is_unspecified() const;
  bool is_loopback() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned as it is.
  IpAddress canonical() const;
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  static std::optional<SocketAddress> parse(std::string_view text);  // "1.2.3.4:5" or "[::1]:5"
  AddressFamily family() const { return ip.family; }
  SocketAddress canonical() const { return {ip.canonical(), port}; }
  std::string to_string() const;

  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace tavimo::rtc
