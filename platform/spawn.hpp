#pragma once
// Outside programs started from an argument vector (never a shell), not waited for.
#include <expected>
#include <string>
#include <vector>

namespace tavimo::platform {

// Starts argv[0] (looked up in PATH) with the other entries as its arguments and returns at once; the
// child's output goes to /dev/null and it is reaped by GLib. The error text when it cannot start.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace tavimo::platform
