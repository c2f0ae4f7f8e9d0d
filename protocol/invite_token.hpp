#pragma once
// Reading the identity that an invite token carries, and telling share tokens apart. The client never
// checks a token's validity; the server does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::protocol {

struct InviteToken {
  std::uint64_t id = 0;
  std::string name;  // a valid display name, trimmed

  friend bool operator==(const InviteToken&, const InviteToken&) = default;
};

// The "."-separated parts of a "v2" (6 parts) or "v3" (7 parts) token, empty parts kept; none for any
// other text. The parts point into `token`.
std::optional<std::vector<std::string_view>> split_token(std::string_view token);

// The id (part 1) and display name (part 2) of an invite token; none when any of it does not read.
std::optional<InviteToken> parse_invite_token(std::string_view token);

// A base64url name part to its trimmed display name; none unless it decodes strictly to UTF-8 that passes
// validate_display_name.
std::optional<std::string> decode_token_name(std::string_view part);

// Strict base64url without padding: only A-Z a-z 0-9 "-" "_", no lone last character, and the unused low
// bits of the last character zero, so that every byte string has exactly one spelling.
std::optional<std::string> decode_base64url(std::string_view text);

// Whether the token is a share token ("s1." followed by anything).
bool is_share_token(std::string_view token);

}  // namespace tavimo::protocol
