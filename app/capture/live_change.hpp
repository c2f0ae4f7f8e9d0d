#pragma once
// Live changes of a running transmission: what a new pipeline must keep of the running one.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/session/transmit_request.hpp"
#include "platform/display.hpp"

namespace tavimo::capture {

// The codec profile a payloader was negotiated with ("profile" and "level" of its sink caps).
struct PayloaderProfile {
  std::string profile;
  std::string level;
  bool operator==(const PayloaderProfile&) const = default;
};

// Whether a new pipeline's payloaders keep the profiles the viewers negotiated: same length, equal
// profiles, and levels equal or, read as numbers, not above the initial ones. An empty initial list
// accepts anything.
bool profiles_compatible(const std::vector<PayloaderProfile>& initial, const std::vector<PayloaderProfile>& next);

// The size of what the target captures: a monitor's, a window's current one (none when it is gone), a
// camera mode's.
std::optional<std::pair<std::uint32_t, std::uint32_t>> target_source_size(
    const session::CaptureTarget& target, platform::DisplayFacility& display = platform::default_display());

}  // namespace tavimo::capture
