#include "array_math.hpp"

#include <gtest/gtest.h>

#include <vector>

using keldra::ArrayMath;

TEST(ArrayMath, AddsScaledAndRampedOverTheShorterSpan) {
  const std::vector<float> source{1, 2, 3, 4};
  std::vector<float> destination{10, 10, 10};
  ArrayMath::multiply_add(0.5f, source, destination);
  EXPECT_EQ(destination, (std::vector<float>{10.5f, 11, 11.5f}));

  std::vector<float> ramped(6, 0.0f);
  ArrayMath::multiply_add_slope(1.0f, 0.25f, source, ramped);  // gains 1, 1.25, 1.5, 1.75
  EXPECT_EQ(ramped, (std::vector<float>{1, 2.5f, 4.5f, 7, 0, 0}));
}
