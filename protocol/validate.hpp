#pragma once
// Validators of identifiers and names that cross the wire.
#include <string_view>

namespace tavimo::protocol {

// Whether a member's display name is acceptable: 1 to 32 characters once Unicode White_Space is trimmed
// from both ends, and no control character (below U+0020, or U+007F to U+009F) inside.
bool validate_display_name(std::string_view name);

}  // namespace tavimo::protocol
