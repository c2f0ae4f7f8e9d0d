#pragma once
// UTF-8 helpers: validation, decoding, cuts at code-point boundaries, Unicode White_Space trimming.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::core {

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes taken from the input
};

// Decodes the well-formed character at `pos`; nullopt on a malformed, overlong, surrogate or truncated sequence.
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Bytes at `pos` that one U+FFFD replaces when no character can be decoded there (at least 1).
std::size_t ill_formed_length(std::string_view text, std::size_t pos);

// Length of the longest prefix of at most `max_bytes` that ends on a character boundary of valid UTF-8.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  return text.substr(0, utf8_prefix_length(text, max_bytes));
}

// Characters (Unicode scalar values) of valid UTF-8.
std::size_t count_scalars(std::string_view text);

bool is_white_space(char32_t c);  // the Unicode White_Space property

// Removes White_Space characters at both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

// Valid UTF-8 with every ill-formed subsequence replaced by U+FFFD (maximal-subpart rule).
std::string to_valid_utf8(std::string_view text);

}  // namespace tavimo::core
