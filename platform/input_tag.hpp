#pragma once
// The program's input tag on X11. Events carry no extra information there, but XTest events reach
// clients with the XTEST slave device as their XI2 source: the back end records every event it injects
// in a small process-wide ring, and an XTEST-sourced event that matches a fresh unconsumed entry is ours.
#include <cstdint>

#include "core/clock.hpp"

namespace tavimo::platform {

enum class TaggedInput : std::uint8_t { Key, Button, Motion };

inline constexpr core::Duration kInputTagAge = std::chrono::milliseconds(200);

// Called by the injection back end for each event it injects (detail: X keycode or button, 0 for motion).
void record_injected_input(TaggedInput kind, std::uint32_t detail, core::Instant at);

// True for an XTEST-sourced event that matches an unconsumed entry at most 200 ms old; consumes it.
// Other programs' XTest input matches nothing: it is injected by another program.
bool carries_input_tag(TaggedInput kind, std::uint32_t detail, bool from_xtest, core::Instant now);

}  // namespace tavimo::platform
