#pragma once
// The local IP a media leg is bound to, and the primitives that find it: name resolution with a time
// limit, the two probes toward public resolvers and the address toward the room server. The probes and
// the look-up toward a server only connect a UDP socket, which sends nothing.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "client/direct_preparation.hpp"
#include "core/clock.hpp"
#include "protocol/records.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::session {

using rtc::IpAddress;
using rtc::SocketAddress;

inline constexpr core::Duration kResolveLimit = std::chrono::seconds{10};

// The first address of the wanted family in the resolver's order; nothing on an error, the time limit, or
// no address of that family.
boost::asio::awaitable<std::optional<SocketAddress>> resolve_server(std::string host, std::uint16_t port, bool want_ipv4,
                                                                    core::Duration limit = kResolveLimit);

// The first "stun:" URL (in list order) that resolves to an address of `family`.
boost::asio::awaitable<std::optional<SocketAddress>> first_stun_server(std::span<const protocol::IceServer> servers,
                                                                       rtc::AddressFamily family);

// Where the probes connect to: well-known public DNS resolvers on port 53.
struct ProbeTargets {
  SocketAddress ipv4;
  SocketAddress ipv6;
};
const ProbeTargets& public_probe_targets();

// The address filters of the probes: no unspecified or 127/8 IPv4; no ::, ::1, fc00::/7 or fe80::/10.
bool usable_probe_ipv4(const IpAddress& ip);
bool usable_probe_ipv6(const IpAddress& ip);

std::optional<IpAddress> probe_local_ipv4(const ProbeTargets& targets = public_probe_targets());
std::optional<IpAddress> probe_local_ipv6(const ProbeTargets& targets = public_probe_targets());
// The IP the system would send from toward `remote`, unfiltered.
std::expected<IpAddress, std::error_code> discover_local_address(const SocketAddress& remote);

// The socket-level steps of choose_local_address, replaceable in tests.
struct AddressProbes {
  std::function<std::optional<IpAddress>()> ipv4;
  std::function<std::optional<IpAddress>()> ipv6;
  std::function<std::expected<IpAddress, std::error_code>(const SocketAddress&)> toward;
};
AddressProbes system_address_probes(const ProbeTargets& targets = public_probe_targets());

// A global IPv6 address when an IPv6 STUN server exists and media is not held to IPv4; a public IPv4
// address for an IPv6 room server while media is held to IPv4; otherwise the address toward the server.
boost::asio::awaitable<std::expected<IpAddress, std::error_code>> choose_local_address(
    SocketAddress server_addr, std::span<const protocol::IceServer> ice_servers, bool media_ipv4_only,
    const AddressProbes& probes = system_address_probes());

// The local addresses of a direct peer: without a room server address only `fallback`; otherwise both
// probes, and when neither finds one the address toward the server.
std::expected<client::DirectLocalAddresses, std::error_code> direct_local_addresses(
    const std::optional<SocketAddress>& server_addr, IpAddress fallback,
    const AddressProbes& probes = system_address_probes());

}  // namespace tavimo::session
