#include "protocol/invite_token.hpp"

#include "core/utf8.hpp"
#include "protocol/validate.hpp"

namespace tavimo::protocol {

namespace {

// Value of a base64url character, or -1.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// An optional single "+", then one or more decimal digits and nothing else, within 64 bits.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::vector<std::string_view>> split_token(std::string_view token) {
  std::vector<std::string_view> parts;
  parts.reserve(7);
  for (std::size_t start = 0;;) {
    std::size_t dot = token.find('.', start);
    // More than seven parts can never be accepted; stop before reading the rest.
    if (parts.size() == 7) return std::nullopt;
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      break;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  if ((parts.size() == 6 && parts[0] == "v2") || (parts.size() == 7 && parts[0] == "v3")) return parts;
  return std::nullopt;
}

std::optional<InviteToken> parse_invite_token(std::string_view token) {
  auto parts = split_token(token);
  if (!parts) return std::nullopt;
  auto id = parse_id((*parts)[1]);
  if (!id) return std::nullopt;
  auto name = decode_token_name((*parts)[2]);
  if (!name) return std::nullopt;
  return InviteToken{*id, std::move(*name)};
}

std::optional<std::string> decode_token_name(std::string_view part) {
  auto decoded = decode_base64url(part);
  // validate_display_name also refuses text that is not UTF-8.
  if (!decoded || !validate_display_name(*decoded)) return std::nullopt;
  return std::string(core::trim_white_space(*decoded));
}

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Leftover bits (2 or 4) belong to no byte and must be zero.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

bool is_share_token(std::string_view token) { return token.starts_with("s1."); }

}  // namespace tavimo::protocol
