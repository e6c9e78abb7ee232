/*
 * Checks how an oscillator walks through 16-bit sample data: the step it derives from a pitch, the
 * interpolation between points, the loop modes, and the bounds it keeps for hostile settings. The
 * tests start an oscillator, then call process block by block, with release_rt between blocks
 * where a loop has to be left. The position carries over from one block to the next, and process
 * returns false once a sample had already ended before the block.
 */
#include "oscillator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using keldra::LoopMode;
using keldra::Oscillator;
using keldra::OscillatorStart;

namespace {

// One sample point in the oscillator's fixed-point step, which has 24 fractional bits.
constexpr std::int64_t one = std::int64_t{1} << 24;

// A ramp whose point n is n x 100, so the point a frame read tells where the oscillator was.
std::vector<std::int16_t> ramp(std::size_t length) {
  std::vector<std::int16_t> data(length);
  // Values fit 16 bits up to point 327; the tests use at most 32 points.
  for (std::size_t n = 0; n < length; ++n) data[n] = static_cast<std::int16_t>(n * 100);
  return data;
}

// A fractional n is allowed because the ramp is linear: point(5.5) is also the mean of points 7
// and 4, which the loop seam test uses.
float point(double n) { return static_cast<float>(n * 100 / 32768.0); }

OscillatorStart sample(std::int64_t start, std::int64_t end, std::int64_t loop_start, std::int64_t loop_end,
                       LoopMode mode) {
  // Root key 60 and a sample rate equal to the output rate make pitch 60 one point per frame and
  // pitch 48 half a point, so the tests can count positions by hand.
  return {.start = start, .end = end, .loop_start = loop_start, .loop_end = loop_end, .sample_rate = 48000,
          .root_key = 60, .tune = 0, .pitch_scale = 1, .loop_mode = mode};
}

}  // namespace

TEST(Oscillator, StepFollowsPitchScaleTuneAndRates) {
  struct Case {
    float pitch, scale, tune;
    std::int32_t sample_rate;
    std::int64_t step;
  };
  // The step is 2^(((pitch - root key) x scale + tune) / 12) x sample rate / output rate. For
  // pitch 72 at scale 0.5 that is 12 x 0.5 = 6 semitones, or 2^0.5 points per frame.
  const Case cases[] = {
      {60, 1.0f, 0, 48000, one},           // the root key at equal rates
      {72, 1.0f, 0, 48000, 2 * one},       // an octave up: twice as fast
      {48, 1.0f, 0, 48000, one / 2},       // an octave down
      {72, 0.0f, 0, 48000, one},           // scale tuning 0: every key at the root pitch
      {60, 1.0f, 12, 48000, 2 * one},      // tuned up an octave
      {60, 1.0f, 0, 24000, one / 2},       // a sample at half the output rate
      {72, 0.5f, 0, 48000, std::int64_t(std::exp2(0.5f) * one)},
  };
  for (const auto& c : cases) {
    Oscillator oscillator(48000);
    oscillator.start_rt({.start = 0, .end = 10, .sample_rate = c.sample_rate, .root_key = 60, .tune = c.tune,
                      .pitch_scale = c.scale});
    EXPECT_EQ(oscillator.step_for_rt(c.pitch), c.step) << c.pitch << " " << c.scale << " " << c.tune;
  }
  Oscillator oscillator(48000);
  oscillator.start_rt(sample(0, 10, 0, 0, LoopMode::none));
  // NaN has to become a step of 0, because converting it to an integer is undefined.
  EXPECT_EQ(oscillator.step_for_rt(std::numeric_limits<float>::quiet_NaN()), 0);
  // 2^55 with 24 fractional bits is 2^31 points per frame.
  EXPECT_EQ(oscillator.step_for_rt(1e9f), std::int64_t{1} << 55);  // capped: no position can overflow
}

TEST(Oscillator, InterpolatesLinearlyAtFullScaleOne) {
  const std::vector<std::int16_t> data{0, 32767, -32768, 0, 0, 0};
  Oscillator oscillator(48000);
  oscillator.start_rt(sample(0, 5, 0, 0, LoopMode::none));
  std::vector<float> block(4);
  // Half a point per frame: 0, half way to 32767, 32767, half way to -32768.
  ASSERT_TRUE(oscillator.process(data, block, 48));
  // Dividing by 32768 maps the lowest value to exactly -1, so the highest, 32767, stays just below
  // 1. The last frame lies between the two: (32767 - 32768) / 2 = -0.5 before scaling.
  EXPECT_EQ(block[0], 0.0f);
  EXPECT_FLOAT_EQ(block[1], 32767.0f / 2 / 32768);
  EXPECT_FLOAT_EQ(block[2], 32767.0f / 32768);
  EXPECT_FLOAT_EQ(block[3], -0.5f / 32768);
}

TEST(Oscillator, ANonLoopingSampleThatEndsInABlockLeavesItsRestSilentAndEndsNext) {
  const auto data = ramp(32);
  Oscillator oscillator(48000);
  oscillator.start_rt(sample(2, 12, 0, 0, LoopMode::none));
  // The 9 is a value the ramp cannot give, so a frame that process left unwritten would show.
  std::vector<float> block(8, 9.0f);
  ASSERT_TRUE(oscillator.process(data, block, 60));
  for (int n = 0; n < 8; ++n) EXPECT_FLOAT_EQ(block[n], point(2 + n));
  block.assign(8, 9.0f);
  // The end is exclusive: points 2 to 11 are ten frames, eight in the first block and two in this
  // one. The block still returns true because it holds sound, and only the next call reports the
  // end.
  ASSERT_TRUE(oscillator.process(data, block, 60));
  EXPECT_FLOAT_EQ(block[0], point(10));
  EXPECT_FLOAT_EQ(block[1], point(11));
  for (int n = 2; n < 8; ++n) EXPECT_EQ(block[n], 0.0f);
  EXPECT_FALSE(oscillator.process(data, block, 60));
}

TEST(Oscillator, LoopModes) {
  struct Case {
    LoopMode mode;
    std::int64_t loop_start, loop_end;
    bool loops;
  };
  const Case cases[] = {
      {LoopMode::continuous, 4, 8, true},
      {LoopMode::until_release, 4, 8, true},
      {LoopMode::none, 4, 8, false},
      {LoopMode::continuous, 6, 6, false},  // a loop that ends where it starts never plays
      {LoopMode::continuous, 7, 5, false},
  };
  const auto data = ramp(16);
  for (const auto& c : cases) {
    Oscillator oscillator(48000);
    // The end at 12 lies past the ten frames of the block, so a case without a loop plays straight
    // on and cannot run out.
    oscillator.start_rt(sample(0, 12, c.loop_start, c.loop_end, c.mode));
    EXPECT_EQ(oscillator.looping(), c.loops);
    std::vector<float> block(10);
    ASSERT_TRUE(oscillator.process(data, block, 60));
    if (c.loops) {
      // 0 1 2 3 4 5 6 7 4 5: position 8 wraps to 4.
      EXPECT_FLOAT_EQ(block[7], point(7));
      EXPECT_FLOAT_EQ(block[8], point(4));
      EXPECT_FLOAT_EQ(block[9], point(5));
    } else {
      EXPECT_FLOAT_EQ(block[9], point(9));
    }
  }
}

// The loop end is exclusive, so point 7 is the last one and its neighbour is point 4. Reading on
// to point 8 would give 7.5 in place of 5.5 and an audible step at each pass.
TEST(Oscillator, TheLastLoopPointInterpolatesTowardsTheLoopStart) {
  const auto data = ramp(16);
  Oscillator oscillator(48000);
  oscillator.start_rt(sample(7, 12, 4, 8, LoopMode::continuous));
  std::vector<float> block(3);
  oscillator.process(data, block, 48);  // half a point per frame: 7, 7.5, then 4
  EXPECT_FLOAT_EQ(block[0], point(7));
  EXPECT_FLOAT_EQ(block[1], point(5.5));  // half way from point 7 to point 4
  EXPECT_FLOAT_EQ(block[2], point(4));
}

TEST(Oscillator, LoopUntilReleaseLeavesTheLoopAndPlaysToTheEnd) {
  const auto data = ramp(16);
  Oscillator oscillator(48000);
  oscillator.start_rt(sample(0, 12, 4, 8, LoopMode::until_release));
  std::vector<float> block(8);
  oscillator.process(data, block, 60);
  // The first block used points 0 to 7, so the position stands at the loop end. The wrap to 4 must
  // not have been applied yet, or the released sample would repeat the loop once more in place of
  // going on at point 8.
  oscillator.release_rt();
  EXPECT_FALSE(oscillator.looping());
  oscillator.process(data, block, 60);  // positions 8 to 11, then silence
  EXPECT_FLOAT_EQ(block[0], point(8));
  EXPECT_FLOAT_EQ(block[3], point(11));
  EXPECT_EQ(block[4], 0.0f);
  EXPECT_FALSE(oscillator.process(data, block, 60));

  Oscillator continuous(48000);
  continuous.start_rt(sample(0, 12, 4, 8, LoopMode::continuous));
  continuous.release_rt();
  EXPECT_TRUE(continuous.looping());
}

TEST(Oscillator, ALoopShorterThanAStepWrapsAsOftenAsItNeeds) {
  const auto data = ramp(16);
  Oscillator oscillator(48000);
  oscillator.start_rt(sample(5, 12, 5, 6, LoopMode::continuous));  // one point long
  std::vector<float> block(64);
  for (int b = 0; b < 4; ++b) {
    // 40 semitones are 2^(40 / 12) = 10.08 points per frame. With a loop of length 1, taking the
    // loop length off once would leave the position far outside the loop. The neighbour for
    // interpolation wraps to point 5 as well, so the output is constant.
    ASSERT_TRUE(oscillator.process(data, block, 60 + 40));  // about ten points per frame
    for (float s : block) ASSERT_FLOAT_EQ(s, point(5));
  }
}

TEST(Oscillator, NeverReadsOutsideItsDataWhateverItIsGiven) {
  // The data vector has exactly its own size, so AddressSanitizer sees any read past either end;
  // the values read must also all come from the data.
  std::mt19937 random(7);
  // The values cluster around the data lengths 0, 1, 2 and 32, where errors by one show, and reach
  // far enough to overflow careless position arithmetic.
  const std::int64_t extremes[] = {std::numeric_limits<std::int32_t>::min(), -100000, -1, 0, 1, 2, 3, 15, 31,
                                   32, 33, 100000, std::numeric_limits<std::int32_t>::max(),
                                   std::numeric_limits<std::int64_t>::max() / 2};
  const float pitches[] = {-1e9f, -500, 0, 60, 127, 300, 1e9f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  const std::int32_t rates[] = {std::numeric_limits<std::int32_t>::min(), -44100, 0, 1, 44100,
                                std::numeric_limits<std::int32_t>::max()};
  const LoopMode modes[] = {LoopMode::none, LoopMode::continuous, LoopMode::until_release};
  for (const std::size_t length : {0, 1, 2, 32}) {
    // 16384 / 32768 is 0.5, and interpolating between equal points keeps it, so a frame is either
    // 0.5 or silent.
    std::vector<std::int16_t> data(length, 16384);
    auto pick = [&](auto& table) { return table[random() % std::size(table)]; };
    for (int trial = 0; trial < 3000; ++trial) {
      Oscillator oscillator(48000);
      oscillator.start_rt({.start = pick(extremes), .end = pick(extremes), .loop_start = pick(extremes),
                        .loop_end = pick(extremes), .sample_rate = pick(rates),
                        .root_key = static_cast<std::int32_t>(random() % 256) - 64, .tune = 0,
                        .pitch_scale = 1, .loop_mode = pick(modes)});
      std::vector<float> block(64);
      for (int b = 0; b < 4; ++b) {
        const float pitch = pick(pitches);
        if (!oscillator.process(data, block, pitch)) break;
        for (float s : block) ASSERT_TRUE(s == 0.0f || s == 0.5f) << s;
        // Releasing after the second block runs the same settings both before and after a loop may
        // have been left.
        if (b == 1) oscillator.release_rt();
      }
    }
  }
}
