#pragma once
// The process switches that choose the capture source: the test capture file and the own DXGI capture.
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::capture {

// TAVIMO_TEST_SOURCE_FILE: an AV1 stream in Matroska that stands in for a monitor's screen.
std::optional<std::string> test_source_file();
// The rule on a value: unset, not UTF-8 or only white space gives none; backslashes become slashes.
std::optional<std::string> test_source_file_from(const std::optional<std::string>& value);

// TAVIMO_DXGI_CAPTURE exactly "0" keeps the own capture off.
bool own_capture_switched_off();
bool own_capture_switched_off_by(const std::optional<std::string>& value);

// Set the first time the own capture cannot be used; never cleared (but by tests).
bool own_capture_disabled();
void disable_own_capture();
void reset_own_capture_for_tests();

}  // namespace tavimo::capture
