/*
 * Splits a server text into host and port, rejecting the whole text when either part is unusable.
 */
#include "client/host_port.hpp"

#include <charconv>

namespace tavimo::client {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits and fit: "80x" stops early and "70000" is above 65535, so both
  // are refused.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port) {
  std::string_view host;
  // The default survives only if no port is written; "host:" has an empty port and is refused.
  std::optional<std::uint16_t> port = default_port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = parse_port(rest.substr(1));
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon means an IPv6 literal needs brackets to be read as a host.
    host = text.substr(0, colon);
    port = parse_port(text.substr(colon + 1));
  } else {
    host = text;
  }
  if (host.empty() || !port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

}  // namespace tavimo::client
