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

// Four filters run side by side on vector lanes; their plain twin is each filter on its own, and
// blocks and states must match bit for bit, across blocks and coefficient changes.
TEST(BiQuadFilter, FourSideBySideMatchFourAlone) {
  const float settings[4][2] = {{400, 1.0f}, {2500, 3.0f}, {9000, 0.8f}, {120, 6.0f}};
  std::vector<BiQuadFilter> together, alone;
  for (const auto& [cutoff, resonance] : settings) {
    together.emplace_back(48000).set_low_pass_filter_rt(cutoff, resonance);
    alone.emplace_back(48000).set_low_pass_filter_rt(cutoff, resonance);
  }
  std::vector<std::vector<float>> blocks(4, std::vector<float>(64));
  for (int round = 0, n = 0; round < 6; ++round) {
    for (std::size_t f = 0; f < 4; ++f)
      for (float& s : blocks[f]) {
        s = static_cast<float>(std::sin(0.01 * (f + 1) * n) + 0.3 * std::sin(1.3 * (n + 1)));
        ++n;
      }
    auto plain = blocks;
    for (std::size_t f = 0; f < 4; ++f) alone[f].process(plain[f]);
    BiQuadFilter::process_four({&together[0], &together[1], &together[2], &together[3]},
                               {blocks[0].data(), blocks[1].data(), blocks[2].data(), blocks[3].data()}, 64);
    ASSERT_EQ(blocks, plain) << "round " << round;
    if (round == 2)  // new coefficients keep the state
      for (std::size_t f = 0; f < 4; ++f) {
        together[f].set_low_pass_filter_rt(settings[f][0] * 1.5f, settings[f][1]);
        alone[f].set_low_pass_filter_rt(settings[f][0] * 1.5f, settings[f][1]);
      }
  }
}
