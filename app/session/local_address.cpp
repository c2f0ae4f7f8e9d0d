/*
 * Finds the local IP for media by asking the system's routing: a UDP socket is connected to a
 * remote and its own address is read back. choose_local_address resolves STUN names only to decide
 * whether an IPv6 probe is worthwhile, then falls back to the address toward the room server;
 * direct_local_addresses can run both probes and resolves no names. Both reach the sockets through
 * AddressProbes and filter the probe results again themselves, so a replaced probe obeys the same
 * address rules. The address toward a server is not filtered.
 */
#include "app/session/local_address.hpp"

#include "platform/unique_fd.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "client/udp_exchange.hpp"

namespace tavimo::session {

namespace asio = boost::asio;

namespace {

// Must be called right after the failing call, before anything else can change errno; in
// local_ip_toward the value is taken before leaving the scope closes the descriptor.
std::error_code last_error() { return {errno, std::system_category()}; }


// The address bytes are copied unchanged because they are already in network order, while the port
// is converted, 53 becoming the bytes 00 35. `len` is set to the size of the family's own
// structure, not of the zeroed storage.
sockaddr_storage to_sockaddr(const SocketAddress& address, socklen_t& len) {
  sockaddr_storage storage{};
  if (address.ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(address.port);
    std::memcpy(&sin->sin_addr, address.ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(address.port);
    std::memcpy(&sin6->sin6_addr, address.ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return storage;
}

// Binds a UDP socket to the unspecified address of the remote's family, connects it (nothing is sent)
// and reads the local address the system chose.
std::expected<IpAddress, std::error_code> local_ip_toward(const SocketAddress& remote) {
  const bool v4 = remote.ip.is_v4();
  platform::UniqueFd s{::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(last_error());
  SocketAddress any{};
  any.ip.family = remote.ip.family;
  socklen_t len = 0;
  auto local = to_sockaddr(any, len);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), len) != 0) return std::unexpected(last_error());
  auto peer = to_sockaddr(remote, len);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&peer), len) != 0) return std::unexpected(last_error());
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return std::unexpected(last_error());
  IpAddress ip;
  if (bound.ss_family == AF_INET) {
    ip.family = rtc::AddressFamily::V4;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(&bound)->sin_addr, 4);
  } else {
    ip.family = rtc::AddressFamily::V6;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr, 16);
  }
  return ip.canonical();
}

}  // namespace

asio::awaitable<std::optional<SocketAddress>> resolve_server(std::string host, std::uint16_t port, bool want_ipv4,
                                                             core::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  // Whichever finishes first cancels the other. as_tuple turns errors into values, so a failed
  // look-up also counts as finished and ends the race at once instead of leaving the timer to run
  // out. Index 0 is the resolver, the other one the time limit.
  auto outcome = co_await (resolver.async_resolve(host, std::to_string(port), kTuple) || timer.async_wait(kTuple));
  if (outcome.index() != 0) co_return std::nullopt;
  auto& [ec, results] = std::get<0>(outcome);
  if (ec) co_return std::nullopt;
  for (const auto& entry : results) {
    auto address = client::from_endpoint(entry.endpoint());
    if (address.ip.is_v4() == want_ipv4) co_return address;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<SocketAddress>> first_stun_server(std::span<const protocol::IceServer> servers,
                                                                rtc::AddressFamily family) {
  // Tried one after another, each with its own default limit, so three names that never answer
  // take about 30 s before nothing is returned.
  for (const auto& target : client::stun_url_targets(servers)) {
    if (auto address = co_await resolve_server(target.host, target.port, family == rtc::AddressFamily::V4))
      co_return address;
  }
  co_return std::nullopt;
}

const ProbeTargets& public_probe_targets() {
  // Parsed once, on first use; the results are dereferenced unchecked, so both literals must stay
  // parseable.
  static const ProbeTargets targets{*SocketAddress::parse("1.1.1.1:53"),
                                    *SocketAddress::parse("[2606:4700:4700::1111]:53")};
  return targets;
}

bool usable_probe_ipv4(const IpAddress& ip) { return ip.is_v4() && !ip.is_unspecified() && ip.bytes[0] != 127; }

bool usable_probe_ipv6(const IpAddress& ip) {
  if (ip.is_v4() || ip.is_unspecified() || ip.is_loopback()) return false;
  // Clearing the lowest bit lets fc and fd both match.
  if ((ip.bytes[0] & 0xFE) == 0xFC) return false;                         // fc00::/7
  // The mask keeps the two top bits of the second byte, so fe80 to febf match: 9a & C0 is 80,
  // while c0 & C0 stays c0.
  if (ip.bytes[0] == 0xFE && (ip.bytes[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

std::optional<IpAddress> probe_local_ipv4(const ProbeTargets& targets) {
  auto ip = local_ip_toward(targets.ipv4);
  if (!ip || !usable_probe_ipv4(*ip)) return std::nullopt;
  return *ip;
}

std::optional<IpAddress> probe_local_ipv6(const ProbeTargets& targets) {
  auto ip = local_ip_toward(targets.ipv6);
  if (!ip || !usable_probe_ipv6(*ip)) return std::nullopt;
  return *ip;
}

std::expected<IpAddress, std::error_code> discover_local_address(const SocketAddress& remote) {
  return local_ip_toward(remote.canonical());
}

// The lambdas copy `targets`, so the probes stay usable after the argument is gone.
AddressProbes system_address_probes(const ProbeTargets& targets) {
  return AddressProbes{
      [targets] { return probe_local_ipv4(targets); },
      [targets] { return probe_local_ipv6(targets); },
      [](const SocketAddress& remote) { return discover_local_address(remote); },
  };
}

// With media held to IPv4 the STUN look-up is skipped altogether. A probe that finds nothing
// usable is not an error, the next rule is tried; only the last step can return one.
asio::awaitable<std::expected<IpAddress, std::error_code>> choose_local_address(
    SocketAddress server_addr, std::span<const protocol::IceServer> ice_servers, bool media_ipv4_only,
    const AddressProbes& probes) {
  // The STUN server only tells whether IPv6 is worth probing; it is not contacted here.
  if (!media_ipv4_only && (co_await first_stun_server(ice_servers, rtc::AddressFamily::V6))) {
    if (auto ip = probes.ipv6(); ip && usable_probe_ipv6(*ip)) co_return *ip;
  }
  if (media_ipv4_only && !server_addr.ip.is_v4()) {
    if (auto ip = probes.ipv4(); ip && usable_probe_ipv4(*ip)) co_return *ip;
  }
  co_return probes.toward(server_addr);
}

std::expected<client::DirectLocalAddresses, std::error_code> direct_local_addresses(
    const std::optional<SocketAddress>& server_addr, IpAddress fallback, const AddressProbes& probes) {
  if (!server_addr) return client::local_addresses_from(fallback);
  client::DirectLocalAddresses found;
  if (auto ip = probes.ipv4(); ip && usable_probe_ipv4(*ip)) found.ipv4 = ip;
  if (auto ip = probes.ipv6(); ip && usable_probe_ipv6(*ip)) found.ipv6 = ip;
  // One family is enough; the server's address is consulted only when both probes come back empty,
  // and only then can an error result.
  if (found.ipv4 || found.ipv6) return found;
  auto ip = probes.toward(*server_addr);
  if (!ip) return std::unexpected(ip.error());
  return client::local_addresses_from(*ip);
}

}  // namespace tavimo::session
