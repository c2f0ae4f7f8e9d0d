/*
 * Decides from two environment variables, read again on each call, and one process-wide flag which
 * capture source may be used. The rules on a value are kept apart from reading it, so they can be
 * applied to a given value. The variable and the flag for the own capture are independent: neither
 * check looks at the other.
 */
#include "app/capture/source_switches.hpp"

#include <algorithm>
#include <atomic>

#include "core/env.hpp"
#include "core/utf8.hpp"

namespace tavimo::capture {
namespace {
std::atomic<bool> g_own_capture_disabled{false};
}  // namespace

std::optional<std::string> test_source_file_from(const std::optional<std::string>& value) {
  // Trimming only tests for a blank value; a path with a leading space keeps it.
  if (!value || !core::is_valid_utf8(*value) || core::trim_white_space(*value).empty()) return std::nullopt;
  std::string path = *value;
  std::ranges::replace(path, '\\', '/');
  return path;
}

std::optional<std::string> test_source_file() {
  return test_source_file_from(core::env_value("TAVIMO_TEST_SOURCE_FILE"));
}

// An exact match: "false" or "00" does not switch it off.
bool own_capture_switched_off_by(const std::optional<std::string>& value) { return value && *value == "0"; }

bool own_capture_switched_off() { return own_capture_switched_off_by(core::env_value("TAVIMO_DXGI_CAPTURE")); }

bool own_capture_disabled() { return g_own_capture_disabled.load(std::memory_order_relaxed); }
void disable_own_capture() { g_own_capture_disabled.store(true, std::memory_order_relaxed); }
void reset_own_capture_for_tests() { g_own_capture_disabled.store(false, std::memory_order_relaxed); }

}  // namespace tavimo::capture
