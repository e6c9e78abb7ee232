/*
 * Checks that the reverb's delay lengths scale with the sample rate, that an impulse comes out no
 * earlier than those lengths allow, that the tail ends in exact zeros, and that skipping silent
 * blocks changes no output sample. Each test feeds its reverb consecutive blocks, because the
 * delays carry sound from one call to the next. Outputs are compared for equality, without a
 * tolerance.
 */
#include "reverb.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using keldra::Reverb;

// The right lengths are the left ones plus 23 at 44100, and each sum is scaled and rounded by
// itself: at 22050, 1277 gives 638.5, so 639, while 1300 gives 650, only 11 more.
TEST(Reverb, BufferLengthsFollowTheSampleRate) {
  using Lengths = std::array<std::size_t, 12>;  // eight combs, then four all-passes
  struct Case {
    int rate;
    Lengths left, right;
  };
  const Case cases[] = {
      {44100,
       {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617, 556, 441, 341, 225},
       {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640, 579, 464, 364, 248}},
      {22050,  // halves round away from zero
       {558, 594, 639, 678, 711, 746, 779, 809, 278, 221, 171, 113},
       {570, 606, 650, 690, 723, 757, 790, 820, 290, 232, 182, 124}},
      {48000,
       {1215, 1293, 1390, 1476, 1548, 1623, 1695, 1760, 605, 480, 371, 245},
       {1240, 1318, 1415, 1501, 1573, 1648, 1720, 1785, 630, 505, 396, 270}},
      {96000,
       {2429, 2586, 2780, 2952, 3096, 3246, 3389, 3520, 1210, 960, 742, 490},
       {2479, 2636, 2830, 3002, 3146, 3296, 3439, 3570, 1260, 1010, 792, 540}},
  };
  for (const auto& c : cases) {
    const Reverb reverb(c.rate);
    EXPECT_EQ(reverb.left_lengths(), c.left) << c.rate;
    EXPECT_EQ(reverb.right_lengths(), c.right) << c.rate;
  }
}

TEST(Reverb, AnImpulseReachesEachSideAfterItsShortestComb) {
  Reverb reverb(44100);
  constexpr std::size_t frames = 1200, block = 64;
  std::vector<float> input(frames, 0.0f), left(frames), right(frames);
  input[0] = 1.0f;
  // 1200 frames make 18 blocks of 64 and a last one of 48, so the delays must carry over between
  // calls of unequal length.
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t n = std::min(block, frames - at);
    reverb.process(std::span(input).subspan(at, n), std::span(left).subspan(at, n),
                   std::span(right).subspan(at, n));
  }
  for (std::size_t n = 0; n < 1116; ++n) ASSERT_EQ(left[n], 0.0f) << n;
  EXPECT_NE(left[1116], 0.0f);
  for (std::size_t n = 0; n < 1139; ++n) ASSERT_EQ(right[n], 0.0f) << n;
  EXPECT_NE(right[1139], 0.0f);
}

TEST(Reverb, FallsBackToExactSilenceAfterItsTail) {
  Reverb reverb(48000);
  std::vector<float> input(64, 0.0f), left(64), right(64);
  input[0] = 1.0f;
  reverb.process(input, left, right);
  // The buffer is reused, so without this the impulse would sound again in each of the 15000
  // blocks (20 seconds).
  input[0] = 0.0f;
  for (int b = 0; b < 48000 * 20 / 64; ++b) reverb.process(input, left, right);
  for (std::size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(left[n], 0.0f);
    EXPECT_EQ(right[n], 0.0f);
  }
}

// A burst, a long silence, a second burst: the skipping reverb gives the full one's output to the
// sample (a skipped block counts as silence), and it does skip once the tail has died away.
TEST(Reverb, SkipsSilenceOnlyOnceItsTailHasDiedAwayWithTheSameOutput) {
  Reverb full(48000), skipping(48000);
  std::vector<float> input(64), full_left(64), full_right(64), left(64), right(64);
  std::uint32_t noise = 1;
  int skipped = 0, skipped_with_input = 0;
  constexpr int blocks = 48000 * 12 / 64;
  for (int b = 0; b < blocks; ++b) {
    // Blocks 0 to 39 and 8960 to 8999 sound; the 8920 between them are about 11.9 seconds of
    // silence.
    const bool sounding = b < 40 || (b >= blocks - 40);
    for (float& sample : input) {
      noise = noise * 1664525u + 1013904223u;
      // The top 24 bits over 2^24 give samples from -0.5 to just below 0.5. The generator also
      // advances through the silence, so the second burst does not restart the sequence.
      sample = sounding ? static_cast<float>(noise >> 8) / 16777216.0f - 0.5f : 0.0f;
    }
    full.process(input, full_left, full_right);
    if (!skipping.process_unless_silent(input, left, right)) {
      ++skipped;
      if (sounding) ++skipped_with_input;
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
    }
    for (std::size_t n = 0; n < 64; ++n) {
      ASSERT_EQ(left[n], full_left[n]) << "block " << b << " frame " << n;
      ASSERT_EQ(right[n], full_right[n]) << "block " << b << " frame " << n;
    }
  }
  EXPECT_GT(skipped, blocks / 4) << "the tail never died away for the skip";
  EXPECT_EQ(skipped_with_input, 0);
}
