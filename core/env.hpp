#pragma once
// Environment switches, read once per process and then cached.
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::core {

// The variable's value as first read by this process; nullopt when unset.
std::optional<std::string> env_value(std::string_view name);
// Whether the variable is set to exactly `expected` (no trimming, case-sensitive).
bool env_equals(std::string_view name, std::string_view expected);
// Whether the variable is set at all (any value, also empty).
bool env_is_set(std::string_view name);

// Forgets the cached values so a test can set variables again.
void env_forget_for_tests();

}  // namespace tavimo::core
