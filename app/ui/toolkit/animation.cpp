/*
 * Moves a float linearly between 0 and 1, with the state of each Id kept in the context's memory
 * between frames. Time comes from the frame clock, so repeated calls in one frame agree.
 */
#include "app/ui/toolkit/animation.hpp"

#include <algorithm>

#include "app/ui/toolkit/context.hpp"

namespace tavimo::ui {

namespace {
struct BoolAnimation {
  bool target = false;
  float from = 0;
  core::Instant start{};
};
}  // namespace

float animate_bool(UiContext& ctx, Id id, bool value) { return animate_bool_with_time(ctx, id, value, kAnimationTime); }

float animate_bool_with_time(UiContext& ctx, Id id, bool value, core::Duration duration) {
  auto now = ctx.frame_time();
  float goal = value ? 1.0f : 0.0f;
  BoolAnimation* anim = ctx.memory().get_mut<BoolAnimation>(id);
  if (!anim) {
    ctx.memory().set(id, BoolAnimation{value, goal, now});
    return goal;
  }
  auto progress = [&] {
    // Avoids dividing by zero: such an animation jumps to its goal.
    if (duration <= core::Duration::zero()) return 1.0f;
    double p = std::chrono::duration<double>(now - anim->start) / std::chrono::duration<double>(duration);
    return static_cast<float>(std::clamp(p, 0.0, 1.0));
  };
  if (anim->target != value) {
    float target = anim->target ? 1.0f : 0.0f;
    // A reversal starts from the value now shown. Turned off at 0.25, it runs from 0.25 to 0 over
    // the full duration.
    float current = anim->from + (target - anim->from) * progress();
    *anim = BoolAnimation{value, current, now};
  }
  float p = progress();
  float current = anim->from + (goal - anim->from) * p;
  if (p < 1.0f) ctx.request_repaint("animation");
  return current;
}

}  // namespace tavimo::ui
