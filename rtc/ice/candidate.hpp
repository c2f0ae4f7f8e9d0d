#pragma once
// ICE candidates (RFC 8445, RFC 8839 syntax): construction of local ones and parsing of remote lines.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/net/address.hpp"

namespace tavimo::rtc::ice {

enum class CandidateKind : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };
std::string_view to_string(CandidateKind kind);  // "host", "srflx", "prflx", "relay"

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::string protocol = "udp";
  std::uint32_t priority = 0;
  SocketAddress address;
  CandidateKind kind = CandidateKind::Host;
  // The related address of SDP (raddr/rport): the base of server-reflexive and relayed candidates.
  std::optional<SocketAddress> related;

  // Local candidates. Only "udp" is accepted as protocol; the address must not be unspecified.
  static std::expected<Candidate, std::string> host(SocketAddress address, std::string_view protocol);
  static std::expected<Candidate, std::string> server_reflexive(SocketAddress address, SocketAddress base,
                                                                std::string_view protocol);
  static std::expected<Candidate, std::string> relayed(SocketAddress address, SocketAddress base,
                                                       std::string_view protocol);

  // Parses "candidate:..." (a leading "a=" is accepted). TCP and mDNS (".local") candidates are refused
  // with an error, as is anything malformed.
  static std::expected<Candidate, std::string> parse(std::string_view line);

  // "candidate:<foundation> <component> udp <priority> <ip> <port> typ <kind> [raddr <ip> rport <port>]"
  std::string to_sdp_string() const;

  // Where datagrams of this local candidate leave from: the base socket for host and server-reflexive
  // candidates, the relayed address itself for relayed ones (the TURN client wraps those).
  SocketAddress send_address() const;

  bool operator==(const Candidate&) const = default;
};

// RFC 8445 5.1.2.1: type preference << 24 | local preference << 8 | (256 - component).
std::uint32_t candidate_priority(CandidateKind kind, std::uint16_t local_preference, std::uint16_t component);
std::uint8_t type_preference(CandidateKind kind);

}  // namespace tavimo::rtc::ice
