#include "bi_quad_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using keldra::BiQuadFilter;

namespace {

// The steady-state amplitude of a sine at `frequency` after the filter.
double gain_at(BiQuadFilter& filter, double frequency, int rate) {
  std::vector<float> block(64);
  double peak = 0;
  for (int n = 0, b = 0; b < 400; ++b) {
    for (float& s : block) s = static_cast<float>(std::sin(2 * std::numbers::pi * frequency * n++ / rate));
    filter.process(block);
    if (b >= 300)
      for (float s : block) peak = std::max(peak, double(std::abs(s)));
  }
  return peak;
}

}  // namespace

TEST(BiQuadFilter, IsALowPassWithItsResonanceAtTheCutoff) {
  BiQuadFilter filter(48000);
  filter.set_low_pass_filter_rt(1000, 1.0f);
  ASSERT_TRUE(filter.active());
  EXPECT_NEAR(gain_at(filter, 100, 48000), 1.0, 0.01);
  EXPECT_LT(gain_at(filter, 8000, 48000), 0.03);

  BiQuadFilter resonant(48000);
  resonant.set_low_pass_filter_rt(1000, std::pow(10.0f, 12 * 0.05f));  // 12 dB
  EXPECT_GT(gain_at(resonant, 1000, 48000), 3.0);
}

TEST(BiQuadFilter, SwitchesOffAtOrAboveItsLimitAndPassesTheBlockUnchanged) {
  struct Case {
    float cutoff;
    bool active;
  };
  // 0.499 x 48000 = 23952 Hz.
  for (const auto& [cutoff, active] : {Case{23951, true}, Case{23952, false}, Case{30000, false}}) {
    BiQuadFilter filter(48000);
    filter.set_low_pass_filter_rt(cutoff, 1.0f);
    EXPECT_EQ(filter.active(), active) << cutoff;
  }
  BiQuadFilter off(48000);
  off.set_low_pass_filter_rt(24000, 1.0f);
  std::vector<float> block{0.5f, -0.25f, 1.0f, 0.125f};
  const auto original = block;
  off.process(block);
  EXPECT_EQ(block, original);
}

TEST(BiQuadFilter, ComesBackFromBypassWithoutAJump) {
  // While off, the state follows the signal, so a constant carries on unchanged when it comes back.
  BiQuadFilter filter(48000);
  filter.set_low_pass_filter_rt(24000, 1.0f);
  std::vector<float> block(64, 0.5f);
  filter.process(block);
  filter.set_low_pass_filter_rt(2000, 1.0f);
  filter.process(block);
  for (float s : block) EXPECT_NEAR(s, 0.5f, 1e-5);
}

TEST(BiQuadFilter, AResonanceThatWouldMakeItUnstablePlaysUnfiltered) {
  // Resonances between about -1.6 and -1 dB give a quality below zero.
  BiQuadFilter filter(48000);
  filter.set_low_pass_filter_rt(1000, std::pow(10.0f, -1.2f * 0.05f));
  EXPECT_FALSE(filter.active());
  EXPECT_NEAR(gain_at(filter, 1000, 48000), 1.0, 1e-6);
}
