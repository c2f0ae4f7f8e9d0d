#pragma once
// Outside text made safe to print: no terminal control characters, no URL credentials.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavimo::core {

// The text as valid UTF-8 with every control character (C0 including tab and line feed, DEL, C1) replaced
// by U+FFFD, so a remote value can neither move the cursor, clear the screen nor start a line of its own.
std::string printable_text(std::string_view text);

// Outside text bound for a log field, a status line or an error text: printable, and at most `limit`
// code points, the rest replaced by "…" (the full value is never copied).
inline constexpr std::size_t kCappedTextLimit = 300;
std::string capped_text(std::string_view text, std::size_t limit = kCappedTextLimit);

// A URL with the user-info of its authority ("user:password@") replaced by "***"; any other text unchanged.
std::string mask_url_user_info(std::string_view text);

}  // namespace tavimo::core
