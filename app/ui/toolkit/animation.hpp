#pragma once
// Linear animation of a flag: 0 → 1 (or back) over a duration, asking for repaints while it moves. The
// first call for an Id starts at the value without moving.
#include "app/ui/toolkit/id.hpp"
#include "core/clock.hpp"

namespace tavimo::ui {

class UiContext;

inline constexpr core::Duration kAnimationTime =
    std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / 12.0));

float animate_bool(UiContext& ctx, Id id, bool value);
float animate_bool_with_time(UiContext& ctx, Id id, bool value, core::Duration duration);

}  // namespace tavimo::ui
