/*
 * Tables round-trip time and loss against the expected grade, from 1 for the best to 4 for the
 * worst, with 0 for no usable measure.
 */
#include "app/ui/room/quality_class.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using tavimo::ui::room::quality_class;

struct QualityCase {
  std::optional<float> rtt;
  std::optional<float> loss;
  int expected;
};

TEST(QualityClass, GradesTheWorseMeasureWithMixedBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The bounds differ in kind: a time of 30 already grades 2, yet 70 is still 2 and 80 still 3.
  // Negative, infinite and NaN figures count as absent, so an infinite time with a loss of 1
  // grades 2 from the loss alone.
  const QualityCase cases[] = {
      {30.0f, 0.0f, 2},        {29.9f, 0.0f, 1},        {70.0f, std::nullopt, 2}, {70.01f, std::nullopt, 3},
      {80.0f, std::nullopt, 3}, {80.01f, std::nullopt, 4}, {std::nullopt, 2.0f, 3},  {std::nullopt, 5.0f, 3},
      {std::nullopt, 5.01f, 4}, {std::nullopt, 0.001f, 2}, {std::nullopt, 0.0f, 1},   {std::nullopt, nan, 0},
      {-1.0f, std::nullopt, 0}, {-1.0f, 0.0f, 1},        {10.0f, 6.0f, 4},         {std::nullopt, std::nullopt, 0},
      {-0.0f, std::nullopt, 1}, {INFINITY, 1.0f, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_class(c.rtt, c.loss), c.expected)
        << "rtt " << (c.rtt ? *c.rtt : -999) << " loss " << (c.loss ? *c.loss : -999);
  }
}

}  // namespace
