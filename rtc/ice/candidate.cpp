/*
 * Builds local ICE candidates, reads candidates from SDP lines and writes them back as SDP text.
 * The three local factories share make, which checks the addresses and derives priority and
 * foundation, while parse takes both as they stand in the line. Both paths store canonical
 * addresses and a lowercase protocol, so an IPv4-mapped IPv6 address compares equal to its plain
 * IPv4 form. Failures are returned as error text, and no state is kept between calls.
 */
#include "rtc/ice/candidate.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "rtc/net/decimal.hpp"

namespace tavimo::rtc::ice {
namespace {

// Folds only ASCII A to Z, so the result does not depend on the locale; UDP, Udp and udp all
// match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// A stable foundation from kind, base address and protocol (RFC 8445 5.1.1.3).
std::string foundation_of(CandidateKind kind, const IpAddress& base, std::string_view protocol) {
  // 32-bit FNV-1a over the kind, all 16 address bytes and the protocol; unsigned wraparound is
  // part of the hash. The port is left out, so candidates of one kind on one base address share a
  // foundation. The decimal result has at most 10 digits, within the 32 characters parse accepts.
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 16777619u; };
  mix(static_cast<std::uint8_t>(kind));
  for (auto b : base.bytes) mix(b);
  for (char c : protocol) mix(static_cast<std::uint8_t>(c));
  return std::to_string(h);
}

// IPv6 ranks just above IPv4 within one kind. Two local candidates of the same kind and family get
// equal priorities.
std::uint16_t local_preference(const SocketAddress& address) { return address.ip.is_v4() ? 65534 : 65535; }

std::expected<Candidate, std::string> make(CandidateKind kind, SocketAddress address, std::optional<SocketAddress> base,
                                           std::string_view protocol) {
  if (!iequals(protocol, "udp")) return std::unexpected(fmt::format("unsupported candidate protocol: {}", protocol));
  address = address.canonical();
  if (address.ip.is_unspecified() || address.port == 0)
    return std::unexpected(fmt::format("candidate address {} is not usable", address.to_string()));
  if (base) {
    base = base->canonical();
    if (base->family() != address.family())
      return std::unexpected(std::string("candidate base is not of the address family of the candidate"));
  }
  Candidate c;
  c.kind = kind;
  c.address = address;
  c.related = base;
  c.protocol = "udp";
  c.component = 1;
  c.priority = candidate_priority(kind, local_preference(address), 1);
  c.foundation = foundation_of(kind, (base ? *base : address).ip, "udp");
  return c;
}

}  // namespace

std::string_view to_string(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host: return "host";
    case CandidateKind::ServerReflexive: return "srflx";
    case CandidateKind::PeerReflexive: return "prflx";
    case CandidateKind::Relayed: return "relay";
  }
  return "host";
}

std::uint8_t type_preference(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host: return 126;
    case CandidateKind::PeerReflexive: return 110;
    case CandidateKind::ServerReflexive: return 100;
    case CandidateKind::Relayed: return 0;
  }
  return 0;
}

std::uint32_t candidate_priority(CandidateKind kind, std::uint16_t local_pref, std::uint16_t component) {
  // The type preference fills the top byte, so kind outweighs address family. Host, IPv4,
  // component 1 gives 126 << 24 | 65534 << 8 | 255 = 2130706175. Components above 256 are clamped,
  // since a negative difference would turn into a huge unsigned value and overwrite the upper
  // fields.
  return static_cast<std::uint32_t>(type_preference(kind)) << 24 | static_cast<std::uint32_t>(local_pref) << 8 |
         static_cast<std::uint32_t>(256 - (component > 256 ? 256 : component));
}

std::expected<Candidate, std::string> Candidate::host(SocketAddress address, std::string_view protocol) {
  return make(CandidateKind::Host, address, std::nullopt, protocol);
}

std::expected<Candidate, std::string> Candidate::server_reflexive(SocketAddress address, SocketAddress base,
                                                                  std::string_view protocol) {
  return make(CandidateKind::ServerReflexive, address, base, protocol);
}

std::expected<Candidate, std::string> Candidate::relayed(SocketAddress address, SocketAddress base,
                                                         std::string_view protocol) {
  return make(CandidateKind::Relayed, address, base, protocol);
}

std::expected<Candidate, std::string> Candidate::parse(std::string_view line) {
  while (line.starts_with("a=")) line.remove_prefix(2);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (!line.starts_with("candidate:")) return std::unexpected(std::string("not a candidate line"));
  line.remove_prefix(10);
  std::vector<std::string_view> w;
  // Empty words are dropped, so a run of spaces counts as one. The words are then foundation,
  // component, protocol, priority, address, port, typ and the type, in that order.
  while (!line.empty()) {
    auto sp = line.find(' ');
    auto word = line.substr(0, sp);
    if (!word.empty()) w.push_back(word);
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  }
  if (w.size() < 8 || w[6] != "typ") return std::unexpected(std::string("malformed candidate"));
  Candidate c;
  c.foundation = std::string(w[0]);
  auto component = parse_decimal<std::uint16_t>(w[1]);
  auto priority = parse_decimal<std::uint32_t>(w[3]);
  auto port = parse_decimal<std::uint16_t>(w[5]);
  if (c.foundation.empty() || c.foundation.size() > 32 || !component || !priority || !port)
    return std::unexpected(std::string("malformed candidate"));
  if (!iequals(w[2], "udp")) return std::unexpected(fmt::format("unsupported candidate protocol: {}", w[2]));
  auto ip = IpAddress::parse(w[4]);
  if (!ip) {
    // Tested only once the address has failed to parse, to give .local names their own error text.
    if (w[4].size() > 6 && iequals(w[4].substr(w[4].size() - 6), ".local"))
      return std::unexpected(std::string("mdns candidates are not supported"));
    return std::unexpected(fmt::format("candidate address is not an ip address: {}", w[4]));
  }
  c.component = *component;
  c.protocol = "udp";
  c.priority = *priority;
  c.address = SocketAddress{*ip, *port}.canonical();
  if (w[7] == "host") c.kind = CandidateKind::Host;
  else if (w[7] == "srflx") c.kind = CandidateKind::ServerReflexive;
  else if (w[7] == "prflx") c.kind = CandidateKind::PeerReflexive;
  else if (w[7] == "relay") c.kind = CandidateKind::Relayed;
  else return std::unexpected(fmt::format("unknown candidate type: {}", w[7]));
  std::optional<IpAddress> raddr;
  std::optional<std::uint16_t> rport;
  // Extensions follow the eight fixed words as name and value pairs. Unknown names are skipped, an
  // odd last word is ignored, and a repeated name overrides the earlier value.
  for (std::size_t i = 8; i + 1 < w.size(); i += 2) {
    if (w[i] == "raddr") raddr = IpAddress::parse(w[i + 1]);
    else if (w[i] == "rport") rport = parse_decimal<std::uint16_t>(w[i + 1]);
  }
  // Half a related address, or one whose parts do not parse, is dropped without refusing the
  // candidate.
  if (raddr && rport) c.related = SocketAddress{*raddr, *rport}.canonical();
  return c;
}

std::string Candidate::to_sdp_string() const {
  std::string out = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, protocol, priority,
                                address.ip.to_string(), address.port, to_string(kind));
  if (related) out += fmt::format(" raddr {} rport {}", related->ip.to_string(), related->port);
  return out;
}

SocketAddress Candidate::send_address() const {
  if (kind == CandidateKind::Relayed || !related) return address;
  return *related;
}

}  // namespace tavimo::rtc::ice
