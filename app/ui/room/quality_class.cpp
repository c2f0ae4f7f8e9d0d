/*
 * Grades round trip and loss separately from 0 to 3 and returns the worse grade plus one, or 0
 * when neither measure counts.
 */
#include "app/ui/room/quality_class.hpp"

#include <algorithm>
#include <cmath>

namespace tavimo::ui::room {
namespace {

// A measure counts when present, finite and not negative (-0 counts as 0).
std::optional<float> counting(std::optional<float> v) {
  if (!v || !std::isfinite(*v) || *v < 0.0f) return std::nullopt;
  return *v;
}

int rtt_grade(float r) {
  // The bounds differ in kind: exactly 30 is already grade 1, but exactly 70 is still 1 and
  // exactly 80 still 2.
  if (r > 80.0f) return 3;
  if (r > 70.0f) return 2;
  if (r >= 30.0f) return 1;
  return 0;
}

int loss_grade(float l) {
  if (l > 5.0f) return 3;
  if (l >= 2.0f) return 2;
  if (l > 0.0f) return 1;
  return 0;
}

}  // namespace

std::uint8_t quality_class(std::optional<float> rtt_ms, std::optional<float> loss_pct) {
  int worst = -1;
  if (auto r = counting(rtt_ms)) worst = std::max(worst, rtt_grade(*r));
  if (auto l = counting(loss_pct)) worst = std::max(worst, loss_grade(*l));
  // 75 ms with no loss grades 2 and 0, so class 3.
  return static_cast<std::uint8_t>(worst + 1);
}

}  // namespace tavimo::ui::room
