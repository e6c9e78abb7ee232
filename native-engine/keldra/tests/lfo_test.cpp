#include "lfo.hpp"

#include <gtest/gtest.h>

using keldra::Lfo;

TEST(Lfo, WaitsOutItsDelayThenDrawsATriangleThatRisesFirst) {
  // 1000 Hz and one sample per call: one call is one millisecond. A 10 Hz triangle after 20 ms.
  Lfo lfo(1000, 1);
  lfo.start_rt(0.020, 10.0);
  ASSERT_TRUE(lfo.active());
  std::vector<float> values;
  for (int call = 0; call < 140; ++call) {
    lfo.process_rt();
    values.push_back(lfo.value());
  }
  // values[n] is the value at (n + 1) ms.
  const std::pair<int, float> expected[] = {
      {1, 0.0f},    {19, 0.0f},  {20, 0.0f},  {21, 0.04f}, {45, 1.0f},  {70, 0.0f},
      {80, -0.4f}, {95, -1.0f}, {110, -0.4f}, {120, 0.0f}, {125, 0.2f},
  };
  for (const auto& [ms, value] : expected) EXPECT_NEAR(values[ms - 1], value, 1e-4) << ms << " ms";
}

TEST(Lfo, AdvancesOneBlockPerCall) {
  Lfo lfo(48000, 64);
  lfo.start_rt(0.0, 1.0);
  lfo.process_rt();
  // 64 samples into a 1 Hz triangle: phase 64 / 48000, value 4 x phase.
  EXPECT_NEAR(lfo.value(), 4.0 * 64 / 48000, 1e-6);
}

TEST(Lfo, ATinyFrequencyLeavesItInactiveAtZero) {
  for (const double frequency : {0.001, 0.0, -3.0}) {
    Lfo lfo(1000, 1);
    lfo.start_rt(0.0, frequency);
    EXPECT_FALSE(lfo.active());
    for (int call = 0; call < 300; ++call) lfo.process_rt();
    EXPECT_EQ(lfo.value(), 0.0f);
  }
}
