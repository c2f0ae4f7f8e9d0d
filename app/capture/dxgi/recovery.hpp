#pragma once
// A lost duplication: the episode's back-off (2, 4, 8 … 250 ms between reopenings, continued when a
// reopened duplication is lost at once) and the process-wide limit of one give-up per 60 s.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"

namespace tavimo::capture::dxgi {

struct LostDuplication {
  std::optional<std::string> last_error;
  core::Instant lost_since{};
  core::Duration backoff{};
  core::Instant next_attempt{};
  core::Instant last_warning{};
  std::uint32_t attempts = 0;
  std::uint32_t reopened = 0;
};

// A loss: opens an episode (true: the first warning is due) or continues the open one.
bool duplication_lost(std::optional<LostDuplication>& lost, core::Instant now);
// A reopening that failed with `error`.
void reopening_failed(LostDuplication& lost, core::Instant now, std::string error);

// Whether this capture may give up now: none did in the process in the last 60 s (then this one is recorded).
bool claim_give_up(core::Instant now);
void reset_give_up_for_tests();

}  // namespace tavimo::capture::dxgi
