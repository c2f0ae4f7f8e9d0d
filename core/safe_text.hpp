#pragma once
// Outside text made safe to print: no terminal control characters, no URL credentials.
#include <string>
#include <string_view>

namespace tavimo::core {

// The text as valid UTF-8 with every control character (C0 including tab and line feed, DEL, C1) replaced
// by U+FFFD, so a remote value can neither move the cursor, clear the screen nor start a line of its own.
std::string printable_text(std::string_view text);

// A URL with the user-info of its authority ("user:password@") replaced by "***"; any other text unchanged.
std::string mask_url_user_info(std::string_view text);

}  // namespace tavimo::core
