/*
 * Checks the scaled add and the ramped add against sums worked out by hand, then uses the ramped
 * add as the reference for the add into several destinations in one pass.
 */
#include "array_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using keldra::ArrayMath;

TEST(ArrayMath, AddsScaledAndRampedOverTheShorterSpan) {
  const std::vector<float> source{1, 2, 3, 4};
  std::vector<float> destination{10, 10, 10};
  // Three destinations meet four source values, so the 4 is left over: 10 + 0.5 x 3 = 11.5 is the
  // last sum.
  ArrayMath::multiply_add(0.5f, source, destination);
  EXPECT_EQ(destination, (std::vector<float>{10.5f, 11, 11.5f}));

  // Two places longer than the source, so the last two must stay 0.
  std::vector<float> ramped(6, 0.0f);
  ArrayMath::multiply_add_slope(1.0f, 0.25f, source, ramped);  // gains 1, 1.25, 1.5, 1.75
  EXPECT_EQ(ramped, (std::vector<float>{1, 2.5f, 4.5f, 7, 0, 0}));
}

// The one-pass add into several destinations runs on vectors; its plain twin is one
// multiply_add_slope per destination, and the sums must match bit for bit.
TEST(ArrayMath, RampsInOnePassMatchOneSlopePerDestination) {
  std::vector<float> source(67);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::sin(0.37f * static_cast<float>(i)) * 0.9f;
  // The middle destination has gain 0 and slope 0, so it must keep its 0.25.
  const float gains[3][2] = {{0.3f, -0.004f}, {0, 0}, {1.7f, 0.01f}};
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{67}}) {
    std::vector<std::vector<float>> fused(3, std::vector<float>(length, 0.25f)), plain = fused;
    ArrayMath::multiply_add_ramps<3>(source, {{{fused[0], gains[0][0], gains[0][1]},
                                               {fused[1], gains[1][0], gains[1][1]},
                                               {fused[2], gains[2][0], gains[2][1]}}});
    for (int d = 0; d < 3; ++d) ArrayMath::multiply_add_slope(gains[d][0], gains[d][1], source, plain[d]);
    EXPECT_EQ(fused, plain) << "length " << length;
  }
}
