/*
 * Turns switches, ICE-server lists and local addresses into the choices a direct connection is
 * prepared with, and formats its status lines. The URL filters cut off the scheme and query, then
 * leave the rest to parse_host_port; an entry that does not fit is skipped without an error. The
 * address helpers decide which IPs get a socket, and socket_for later maps a server back to one of
 * those sockets by family. Apart from reading the switches, the functions depend only on their
 * arguments.
 */
#include "client/direct_preparation.hpp"

#include <fmt/format.h>

#include "client/texts.hpp"
#include "core/env.hpp"

namespace tavimo::client {
namespace {

constexpr std::string_view kStunScheme = "stun:";
constexpr std::string_view kTurnScheme = "turn:";

// The text after the scheme up to the first "?", and the query after it (absent without "?").
struct UrlParts {
  std::string_view host_part;
  std::optional<std::string_view> query;
};
// The caller must have checked the scheme, as its length is cut off blindly.
// "turn:host:5000?transport=udp" gives "host:5000" and "transport=udp". Both parts are views into
// the URL and must not outlive it.
UrlParts split_url(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size());
  auto q = rest.find('?');
  if (q == std::string_view::npos) return {rest, std::nullopt};
  return {rest.substr(0, q), rest.substr(q + 1)};
}

bool query_has_udp_transport(std::string_view query) {
  while (true) {
    auto amp = query.find('&');
    // Compares a whole parameter, case included, so "transport=udp4" does not match. Without a
    // further "&" the substr runs to the end, which covers the last parameter.
    if (query.substr(0, amp) == "transport=udp") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

DirectRelayMode direct_relay_mode(bool relay_only_switch, bool no_relay_switch) {
  if (relay_only_switch) return DirectRelayMode::RelayOnly;
  if (no_relay_switch) return DirectRelayMode::NoRelay;
  return DirectRelayMode::Any;
}

bool relay_only_switch_on() { return core::env_equals(texts::kSwitchRelayOnly, "1"); }
bool no_relay_switch_on() { return core::env_equals(texts::kSwitchNoRelay, "1"); }
DirectRelayMode direct_relay_mode_from_switches() {
  return direct_relay_mode(relay_only_switch_on(), no_relay_switch_on());
}

std::vector<HostPort> stun_url_targets(std::span<const protocol::IceServer> servers) {
  std::vector<HostPort> out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (!url.starts_with(kStunScheme)) continue;
      // "stun:host" gives port 3478 and "stun:host:5000" gives 5000. Repeated URLs stay repeated
      // in the result.
      if (auto where = parse_host_port(split_url(url, kStunScheme).host_part, kDefaultStunPort))
        out.push_back(std::move(*where));
    }
  }
  return out;
}

std::vector<TurnTarget> turn_url_targets(std::span<const protocol::IceServer> servers) {
  std::vector<TurnTarget> out;
  for (const auto& server : servers) {
    // Skips the whole server, because the dereferences below need both values present.
    if (!server.username || !server.credential) continue;
    for (const auto& url : server.urls) {
      if (!url.starts_with(kTurnScheme)) continue;
      auto parts = split_url(url, kTurnScheme);
      if (!parts.query || !query_has_udp_transport(*parts.query)) continue;
      if (auto where = parse_host_port(parts.host_part, kDefaultStunPort))
        out.push_back(TurnTarget{std::move(*where), *server.username, *server.credential});
    }
  }
  return out;
}

DirectLocalAddresses local_addresses_from(IpAddress fallback) {
  DirectLocalAddresses out;
  // Must come before the family test: an IPv4-mapped IPv6 address then lands in ipv4 rather than
  // ipv6.
  fallback = fallback.canonical();
  (fallback.is_v4() ? out.ipv4 : out.ipv6) = fallback;
  return out;
}

std::optional<IpAddress> first_local_ip(const DirectLocalAddresses& addresses) {
  return addresses.ipv4 ? addresses.ipv4 : addresses.ipv6;
}

std::optional<IpAddress> second_socket_ip(const DirectLocalAddresses& addresses, DirectRelayMode mode) {
  // Without IPv4 the first socket already uses the IPv6 address, so a second one would only
  // duplicate it.
  if (mode == DirectRelayMode::RelayOnly || !addresses.ipv4) return std::nullopt;
  return addresses.ipv6;
}

std::optional<std::size_t> socket_for(const SocketAddress& server, std::span<const SocketAddress> local_addrs) {
  // With an IPv4 socket first and an IPv6 one second, an IPv6 server gives 1 and an IPv4 server 0.
  // With the IPv4 socket alone, an IPv6 server gives nothing.
  if (local_addrs.size() > 1 && local_addrs[1].family() == server.family()) return 1;
  if (!local_addrs.empty() && local_addrs[0].family() == server.family()) return 0;
  return std::nullopt;
}

// The text is a run-time format string here and in the functions below, so placeholders that do
// not fit the arguments throw when the line is made instead of failing the build.
std::string relay_only_notice_line() { return fmt::format(fmt::runtime(texts::kRelayOnlyIgnores), texts::kSwitchNoRelay); }

std::string stun_failed_line(const SocketAddress& server, std::string_view peer_error) {
  return fmt::format(fmt::runtime(texts::kStunFailed), server.to_string(), peer_error);
}

std::string no_relay_line() { return fmt::format(fmt::runtime(texts::kNoRelay), texts::kSwitchNoRelay); }

std::string relay_candidate_line(const SocketAddress& relayed, const SocketAddress& server) {
  return fmt::format(fmt::runtime(texts::kRelayCandidate), relayed.to_string(), server.to_string());
}

std::string turn_failed_line(const SocketAddress& server, std::string_view peer_error) {
  return fmt::format(fmt::runtime(texts::kTurnFailed), server.to_string(), peer_error);
}

// Serves as the peer_error part of a STUN or TURN failure line.
std::string not_the_ip_family_text(std::string_view protocol, const SocketAddress& server) {
  return fmt::format(fmt::runtime(texts::kNotTheIpFamily), protocol, server.to_string());
}

std::string rtc_error_text(std::string_view text) { return fmt::format(fmt::runtime(texts::kPeerRtc), text); }

}  // namespace tavimo::client
