/*
 * Turns an invitation link into a server address, a room id and an optional token, and rewrites
 * server addresses for comparison or as a room's web page. A link is trimmed, percent-encoded and
 * parsed as a URI; its server value is then split into scheme and host and checked before the room
 * id is, and the first failure ends the parse. The helpers hand on string_views into the caller's
 * text, so that text must outlive the pieces. The parser and the stand-alone loopback check share
 * the same splitting code. No state is kept between calls.
 */
#include "app/ui/invite_link.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>

#include "app/ui/texts.hpp"

namespace tavimo::app {

namespace {

// Must stay in lower case: parse_invite_link lowers the link's scheme before comparing, so a
// capital here would make it refuse valid links. The wrong-scheme message shows it too.
constexpr std::string_view kScheme = "tavimo";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Unicode white space (UTF-8) other than ASCII's: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The scan moves one byte at a time, yet in valid UTF-8 it cannot match in the middle of a
    // character: the lead bytes tested below (C2, E1, E2, E3) never occur as continuation bytes,
    // which lie in 80..BF. The length checks stop a sequence cut off at the end from being read
    // past it.
    auto b = static_cast<unsigned char>(s[i]);
    if (is_ascii_space(static_cast<char>(b))) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n == 0x85 || n == 0xA0) return true;
    }
    if (b == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return true;
    if (b == 0xE2 && i + 2 < s.size()) {
      auto n1 = static_cast<unsigned char>(s[i + 1]);
      auto n2 = static_cast<unsigned char>(s[i + 2]);
      // E2 80 80 to E2 80 8A are U+2000..U+200A; no lower bound is tested because continuation
      // bytes start at 80. A8, A9 and AF give U+2028, U+2029 and U+202F.
      if (n1 == 0x80 && (n2 <= 0x8A || n2 == 0xA8 || n2 == 0xA9 || n2 == 0xAF)) return true;
      if (n1 == 0x81 && n2 == 0x9F) return true;
    }
    if (b == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so a byte above 7F has to pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks the name label by label. "host.example." passes because start reaches the end after the
// last dot and the loop returns before it sees an empty label, while "a..b" and "." do meet one
// and fail. The limit of 253 counts a trailing dot too.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
    if (start == host.size()) return true;  // one trailing dot (the root)
  }
}

// Also true for an empty string, so split_host_port sends an empty host to is_ipv4, which refuses
// it.
bool all_digits_and_dots(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

bool is_ipv4(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

struct HostPort {
  std::string host;  // brackets kept for IPv6
  bool ipv6 = false;
};

// host[:port] with nothing else; none when it is not one.
std::optional<HostPort> split_host_port(std::string_view address) {
  std::string_view host = address, port;
  bool ipv6 = false;
  // Brackets are what separates the colons of an IPv6 address from the port's. A bare "::1" takes
  // the other branch, is cut at its first colon to an empty host and is refused.
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(0, close + 1);
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    ipv6 = true;
  } else {
    // Cutting at the first colon leaves a second one in the port, where the digit test refuses it:
    // "host:80:90" gives the port "80:90". A colon with nothing after it is refused, but no colon
    // at all is valid.
    auto colon = address.find(':');
    if (colon != std::string_view::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    // A name of digits and dots only must be an IPv4 address.
    if (all_digits_and_dots(host) ? !is_ipv4(host) : !is_dns_name(host)) return std::nullopt;
  }
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    // A number too large for unsigned is reported through ec, so "99999999999" fails there and
    // "70000" at the upper bound. The port is only checked, not returned.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
  }
  return HostPort{std::string(host), ipv6};
}

// Expects a host accepted by split_host_port: for IPv6 the first and last characters are cut off
// as brackets without a look.
bool loopback_host(const HostPort& hp) {
  if (hp.ipv6) {
    std::string inner = hp.host.substr(1, hp.host.size() - 2);
    in6_addr addr{};
    return inet_pton(AF_INET6, inner.c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
  }
  std::string name = lower(hp.host);
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost") return true;
  in_addr addr{};
  return inet_pton(AF_INET, name.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The address is a view into the text given to split_server and must not outlive it; the scheme is
// a copy.
struct SchemeAddress {
  std::string scheme;
  std::string_view address;
};

// The server text's scheme and address; the scheme is empty when it is not ws/wss/http/https.
SchemeAddress split_server(std::string_view s, std::string& bad_scheme) {
  auto sep = s.find("://");
  // An address without a scheme counts as wss, with the whole text as its address.
  if (sep == std::string_view::npos) return {"wss", s};
  std::string_view scheme = s.substr(0, sep);
  std::string_view address = s.substr(sep + 3);
  if (scheme == "ws" || scheme == "http") return {"ws", address};
  if (scheme == "wss" || scheme == "https") return {"wss", address};
  bad_scheme = std::string(scheme);
  return {"", address};
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// What a browser's URL parser percent-encodes and an RFC 3986 parser refuses: bytes above ASCII
// anywhere, and in the query the characters "[]{}|^`\"<>\\".
std::string escape_like_browsers(std::string_view text) {
  static constexpr std::string_view kQueryExtra = "[]{}|^`\"<>\\";
  std::string out;
  out.reserve(text.size());
  // Turns on at the first '?' and stays on, so brackets before the query are left for the parser
  // to judge. '%' is not escaped, which keeps escapes already in the link from being doubled:
  // "%20" stays as it is, while "é" (C3 A9) becomes "%C3%A9".
  bool in_query = false;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (c == '?') in_query = true;
    if (b >= 0x80 || (in_query && kQueryExtra.find(c) != std::string_view::npos)) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string link_error_text(const LinkError& error) {
  // std::visit needs an overload for each alternative, so a new kind of LinkError does not compile
  // until it has a text here. fmt::runtime moves the check of the format strings to run time,
  // where a bad placeholder throws.
  struct Visitor {
    std::string operator()(const link_error::Invalid& e) const { return fmt::format(fmt::runtime(ui_texts::kLinkInvalid), e.text); }
    std::string operator()(const link_error::WrongScheme&) const {
      return fmt::format(fmt::runtime(ui_texts::kLinkWrongScheme), kScheme);
    }
    std::string operator()(const link_error::UnknownAction& e) const {
      return fmt::format(fmt::runtime(ui_texts::kLinkUnknownAction), e.action);
    }
    std::string operator()(const link_error::NoServer&) const { return ui_texts::kLinkNoServer; }
    std::string operator()(const link_error::InvalidRoom& e) const {
      return fmt::format(fmt::runtime(ui_texts::kLinkInvalidRoom), e.text);
    }
  };
  return std::visit(Visitor{}, error);
}

std::expected<InviteLink, LinkError> parse_invite_link(std::string_view text) {
  // The parsed URL only refers to these characters, so the string must live until the last use of
  // url.
  std::string escaped = escape_like_browsers(trim_view(text));
  auto parsed = boost::urls::parse_uri(boost::core::string_view(escaped.data(), escaped.size()));
  if (!parsed) return std::unexpected(link_error::Invalid{parsed.error().message()});
  const boost::urls::url_view& url = *parsed;
  if (lower(std::string_view(url.scheme().data(), url.scheme().size())) != kScheme)
    return std::unexpected(link_error::WrongScheme{});
  // A link without "//", such as "tavimo:join", has no authority and ends as UnknownAction with an
  // empty action.
  std::string host = url.has_authority() ? std::string(url.encoded_host().data(), url.encoded_host().size()) : "";
  if (host != "join") return std::unexpected(link_error::UnknownAction{host});

  std::optional<std::string> server, room, token;
  boost::urls::encoding_opts opts;
  // A '+' in a value is read as a space, so a literal plus must be written as %2B in the link.
  opts.space_as_plus = true;
  // The last of several equal keys wins, even when empty: "token=a&token=" leaves no token.
  // Unknown keys are skipped.
  for (auto param : url.params(opts)) {
    std::string value = param.has_value ? std::string(param.value) : std::string();
    if (param.key == "server") server = std::move(value);
    else if (param.key == "room") room = std::move(value);
    else if (param.key == "token") token = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
  }

  std::string_view s = server ? trim_view(*server) : std::string_view();
  if (s.empty()) return std::unexpected(link_error::NoServer{});
  std::string bad_scheme;
  SchemeAddress sa = split_server(s, bad_scheme);
  if (sa.scheme.empty())
    return std::unexpected(link_error::Invalid{fmt::format(fmt::runtime(ui_texts::kServerScheme), bad_scheme)});
  std::string_view address = strip_trailing_slashes(sa.address);
  auto invalid_server = [&] {
    return std::unexpected(link_error::Invalid{fmt::format(fmt::runtime(ui_texts::kServerInvalid), s)});
  };
  if (address.empty() || address.find('/') != std::string_view::npos || has_white_space(address))
    return invalid_server();
  // Only host[:port]: a link must not carry user info, a query or a fragment into the server address.
  auto hp = split_host_port(address);
  if (!hp) return invalid_server();
  if (sa.scheme == "ws" && !loopback_host(*hp))
    return std::unexpected(link_error::Invalid{fmt::format(fmt::runtime(ui_texts::kServerPlainOffHost), s)});

  auto room_id = protocol::validate_room_id(room.value_or(""));
  if (!room_id) return std::unexpected(link_error::InvalidRoom{room_id.error().message()});
  return InviteLink{sa.scheme + "://" + std::string(address), std::move(*room_id), std::move(token)};
}

bool is_loopback_server(std::string_view server) {
  std::string bad;
  SchemeAddress sa = split_server(trim_view(server), bad);
  // The scheme plays no part in the answer, and an address that does not split into host and port
  // counts as not loopback.
  auto hp = split_host_port(strip_trailing_slashes(sa.address));
  return hp && loopback_host(*hp);
}

std::string normalized_server(std::string_view server) {
  std::string bad;
  SchemeAddress sa = split_server(trim_view(server), bad);
  std::string scheme = sa.scheme.empty() ? lower(bad) : sa.scheme;
  return scheme + "://" + lower(strip_trailing_slashes(sa.address));
}

std::string room_page_url(std::string_view server, std::string_view room) {
  std::string scheme = "https";
  std::string_view address = server;
  if (auto sep = server.find("://"); sep != std::string_view::npos) {
    std::string_view given = server.substr(0, sep);
    scheme = (given == "ws" || given == "http") ? "http" : "https";
    address = server.substr(sep + 3);
  }
  return scheme + "://" + std::string(strip_trailing_slashes(address)) + "/?room=" + std::string(room);
}

}  // namespace tavimo::app
