#pragma once
// The parts of preparing a direct (peer-to-peer) connection that need no socket: the relay mode of the
// test switches, which ICE-server URLs are used for STUN and TURN, the socket layout and the status lines.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/host_port.hpp"
#include "protocol/records.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::client {

using rtc::IpAddress;
using rtc::SocketAddress;

enum class DirectRelayMode : std::uint8_t { Any, RelayOnly, NoRelay };

// The relay-only switch wins over the no-relay one.
DirectRelayMode direct_relay_mode(bool relay_only_switch, bool no_relay_switch);
// From TAVIMO_TEST_P2P_RELAY and TAVIMO_TEST_P2P_NO_RELAY ("1" is on), read once per process.
bool relay_only_switch_on();
bool no_relay_switch_on();
DirectRelayMode direct_relay_mode_from_switches();

inline constexpr std::uint16_t kDefaultStunPort = 3478;

// Hosts of the "stun:" URLs of all servers, in list order, the query dropped; credentials play no part.
std::vector<HostPort> stun_url_targets(std::span<const protocol::IceServer> servers);

struct TurnTarget {
  HostPort where;
  std::string username;
  std::string credential;  // never logged
};
// Hosts of the "turn:" URLs whose query has a parameter exactly "transport=udp", of servers that have both a
// username and a credential, in list order. They are only ever used over IPv4.
std::vector<TurnTarget> turn_url_targets(std::span<const protocol::IceServer> servers);

// The local addresses a direct peer is built on.
struct DirectLocalAddresses {
  std::optional<IpAddress> ipv4;
  std::optional<IpAddress> ipv6;
  bool operator==(const DirectLocalAddresses&) const = default;
};
// The only local address when the room server's address is not known.
DirectLocalAddresses local_addresses_from(IpAddress fallback);
// The first socket's IP: IPv4 when there is one.
std::optional<IpAddress> first_local_ip(const DirectLocalAddresses& addresses);
// The IPv6 address of a second socket beside an IPv4 first one; never in relay-only mode.
std::optional<IpAddress> second_socket_ip(const DirectLocalAddresses& addresses, DirectRelayMode mode);
// Host and server-reflexive candidates are announced unless the mode is relay-only.
inline bool announces_direct_candidates(DirectRelayMode mode) { return mode != DirectRelayMode::RelayOnly; }

// Which local socket reaches `server`: the second when it exists and has the server's family, else the first
// when it has; nothing when neither has.
std::optional<std::size_t> socket_for(const SocketAddress& server, std::span<const SocketAddress> local_addrs);

// Status lines, in the order a preparation may produce them. `peer_error` is a failure as the peer
// transport shows it ("rtc: ...", "io: ..." or a bare text).
std::string relay_only_notice_line();
std::string stun_failed_line(const SocketAddress& server, std::string_view peer_error);
std::string no_relay_line();
std::string relay_candidate_line(const SocketAddress& relayed, const SocketAddress& server);
std::string turn_failed_line(const SocketAddress& server, std::string_view peer_error);

// "stun 1.2.3.4:3478 is not the ip family of any socket"; `protocol` is "stun" or "turn".
std::string not_the_ip_family_text(std::string_view protocol, const SocketAddress& server);
// A refusal of the WebRTC stack, or a STUN failure, as the peer transport shows it.
std::string rtc_error_text(std::string_view text);

}  // namespace tavimo::client
