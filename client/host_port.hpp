#pragma once
// "host:port" texts of server URLs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::client {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// "[v6]" or "[v6]:port", else split at the last ":"; the port is decimal (a leading "+" is accepted) and
// fits 16 bits; without a port `default_port`. Nothing for an empty host or a bad port.
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port);

}  // namespace tavimo::client
