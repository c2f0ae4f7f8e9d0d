#pragma once
// Text case for the UI, over GLib's Unicode tables: full mappings ("ß" → "SS", "ﬁ" → "FI") and the simple
// per-code-point lower case. Invalid UTF-8 becomes U+FFFD first. The program never sets LC_CTYPE from the
// environment, so the Turkish and Lithuanian rules never apply ("i" → "I" under any LC_ALL).
#include <string>
#include <string_view>

namespace tavimo::theme {

std::string upper_full(std::string_view text);
std::string lower_full(std::string_view text);
char32_t lower_simple(char32_t code_point);

}  // namespace tavimo::theme
