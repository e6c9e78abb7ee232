/*
 * Pins down the number helpers at the inputs where plain C++ operators and casts surprise or leave
 * the result undefined: NaN, infinities, values out of range, exact halves and signed zeros.
 */
#include "base/numeric.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace numeric = native_engine::numeric;

TEST(Numeric, MaxAndMinIgnoreNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(numeric::nan_max(nan, 0.7f), 0.7f);
  EXPECT_EQ(numeric::nan_max(0.2f, nan), 0.2f);
  EXPECT_EQ(numeric::nan_min(nan, -1.0f), -1.0f);
  EXPECT_EQ(numeric::nan_max(0.2f, 0.7f), 0.7f);
}

TEST(Numeric, SaturatingConversions) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(numeric::saturate<std::uint8_t>(300.0), 255);
  EXPECT_EQ(numeric::saturate<std::uint8_t>(-5.0), 0);
  EXPECT_EQ(numeric::saturate<std::uint8_t>(12.9), 12);
  EXPECT_EQ(numeric::saturate<std::int32_t>(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(numeric::saturate<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(numeric::saturate<std::int64_t>(1e30f), std::numeric_limits<std::int64_t>::max());
  // As a float this constant rounds up to 4294967296, one past the maximum, so the conversion has
  // to saturate.
  EXPECT_EQ(numeric::saturate<std::uint32_t>(4294967295.0f), std::numeric_limits<std::uint32_t>::max());
}

TEST(Numeric, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(numeric::round_half_away(2.5), 3.0);
  EXPECT_EQ(numeric::round_half_away(-2.5), -3.0);
  // The largest float below one half. Adding 0.5 in float arithmetic would round to 1.0, so a
  // floor of that sum would give 1.
  EXPECT_EQ(numeric::round_half_away(0.49999997f), 0.0f);
}

TEST(Numeric, TotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN sorts by its sign to either end, and -0.0 comes before 0.0 although == calls them equal.
  const double ordered[] = {-nan, -inf, -1.0, -0.0, 0.0, 1e-300, inf, nan};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(numeric::total_order(ordered[i], ordered[i + 1]), 0) << i;
    EXPECT_GT(numeric::total_order(ordered[i + 1], ordered[i]), 0) << i;
  }
  EXPECT_EQ(numeric::total_order(nan, nan), 0);
  EXPECT_LT(numeric::total_order(-0.0f, 0.0f), 0);
}
