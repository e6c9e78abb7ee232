/*
 * Checks fast base-2 logarithm, exponential and sine approximations against the double-precision
 * standard library, and block operations of a delay line against the same work done sample by
 * sample. The maths tests bound the scalar error over a list of inputs, then hand the list to a
 * shared helper that demands bit-equal vector lanes. The delay line tests mostly feed twin lines
 * the same samples and compare the raw bits they return, so the twins must advance in step. Random
 * generators have fixed seeds, which makes a failure repeatable.
 */
#include "dsp/fast_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/dsp.hpp"

namespace dsp = native_engine::dsp;

namespace {

// Every lane of the vector form equals the scalar form to the bit.
template <class F>
void expect_lanes_match_scalar(const std::vector<float>& inputs, F&& f) {
  // Whole groups of four are read, so one to three inputs left at the end go unchecked; a caller
  // whose last entries matter pads the list to a multiple of four.
  for (std::size_t i = 0; i + 4 <= inputs.size(); i += 4) {
    float lanes[4];
    dsp::store4(lanes, f(dsp::load4(&inputs[i])));
    for (std::size_t j = 0; j < 4; ++j) {
      const float scalar = f(inputs[i + j]);
      // Comparing bytes rather than values tells 0.0 from -0.0 and lets a NaN match a NaN with the
      // same bits, where == would do the opposite in both cases.
      EXPECT_EQ(std::memcmp(&lanes[j], &scalar, sizeof scalar), 0) << inputs[i + j];
    }
  }
}

}  // namespace

TEST(FastMath, Log2IsWithin2e7OfLibmOverEveryOctaveOfTheDetector) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::vector<float> inputs = {1e-9f, 1.0f, 2.0f, 0.5f, 0.70710677f, 0.70710683f, 1.4142135f, 1.4142137f,
                               std::numeric_limits<float>::max(), std::numeric_limits<float>::min()};
  // ldexp moves a mantissa in [1, 2) to each exponent from -126 to 127, the full range of normal
  // floats, with 200 samples per octave.
  for (int e = -126; e <= 127; ++e)
    for (int k = 0; k < 200; ++k) inputs.push_back(std::ldexp(mantissa(random), e));
  double worst = 0;
  for (float x : inputs) {
    const double exact = std::log2(static_cast<double>(x));
    // The sum with the exponent is rounded once: half a unit of the result's last place on top.
    const double allowed = 2e-7 + 0.5 * std::numeric_limits<float>::epsilon() * std::fabs(exact);
    const double error = std::fabs(dsp::fast_log2(x) - exact);
    ASSERT_LE(error, allowed) << x;
    worst = std::max(worst, error - 0.5 * std::numeric_limits<float>::epsilon() * std::fabs(exact));
  }
  std::printf("fast_log2: worst error beyond the result's rounding %.3g\n", worst);
  expect_lanes_match_scalar(inputs, [](const auto& x) { return dsp::fast_log2(x); });
}

TEST(FastMath, Exp2IsWithin3e7RelativeOfLibmAndKeepsItsEdges) {
  std::vector<float> inputs;
  for (float y = -126.0f; y <= 127.0f; y += 0.0137f) inputs.push_back(y);
  for (float y : {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 126.99f}) inputs.push_back(y);
  double worst = 0;
  for (float y : inputs) {
    const double exact = std::exp2(static_cast<double>(y));
    const double error = std::fabs(dsp::fast_exp2(y) - exact) / exact;
    ASSERT_LE(error, 3e-7) << y;
    worst = std::max(worst, error);
  }
  std::printf("fast_exp2: worst relative error %.3g\n", worst);

  EXPECT_EQ(dsp::fast_exp2(0.0f), 1.0f);
  EXPECT_EQ(dsp::fast_exp2(3.0f), 8.0f);
  EXPECT_EQ(dsp::fast_exp2(-3.0f), 0.125f);
  EXPECT_EQ(dsp::fast_exp2(-127.0f), 0.0f);
  EXPECT_EQ(dsp::fast_exp2(-1e30f), 0.0f);
  EXPECT_EQ(dsp::fast_exp2(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_TRUE(std::isnan(dsp::fast_exp2(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isfinite(dsp::fast_exp2(1e30f))) << "clamped at 2^127";

  // Joined after the accuracy loop because NaN and clamped inputs have no useful relative error;
  // the padding then brings these last entries into a full group of four.
  inputs.insert(inputs.end(), {std::numeric_limits<float>::quiet_NaN(), -1e30f, 1e30f, -127.0f});
  while (inputs.size() % 4 != 0) inputs.push_back(0.25f);
  expect_lanes_match_scalar(inputs, [](const auto& y) { return dsp::fast_exp2(y); });
}

TEST(DelayLine, RunsOfPushesAndReadsEqualThePlainSampleBySampleForm) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  // Block sizes that wrap the buffer at every offset, one longer than the whole line.
  for (std::size_t block : {1u, 3u, 7u, 64u, 128u, 200u}) {
    dsp::DelayLine runs(150), plain(150);
    std::vector<float> samples(block), out(block);
    for (int round = 0; round < 40; ++round) {
      for (float& v : samples) v = sample(random);
      runs.push(samples);
      for (float v : samples) plain.push(v);
      const float limit = static_cast<float>(plain.length() - 2);
      for (float d : {limit, limit - 0.25f, 130.5f, static_cast<float>(std::min<std::size_t>(block, 140)) - 0.75f}) {
        // Entry j is read at delay d - j, which must not drop below zero: d = 130.5 with a block
        // of 200 gives 131 reads, the last at delay 0.5.
        const std::size_t count = std::min<std::size_t>(block, static_cast<std::size_t>(d) + 1);
        runs.read_run(d, std::span(out).first(count));
        for (std::size_t j = 0; j < count; ++j) {
          const float expected = plain.read(d - static_cast<float>(j));
          ASSERT_EQ(std::memcmp(&out[j], &expected, sizeof expected), 0) << block << " " << d << " " << j;
        }
      }
    }
  }
}

TEST(DelayLine, AReadRunSpreadsANonFiniteNeighbourAsReadsDo) {
  dsp::DelayLine line(8);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float v : {1.0f, nan, 2.0f, 3.0f}) line.push(v);
  float out[3];
  line.read_run(2.0f, out);  // the samples 2, 1 and 0 before the newest
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_TRUE(std::isnan(out[1])) << "its older neighbour is NaN, as read(1) gives";
  // At a whole delay the older neighbour has weight zero, but zero times NaN is still NaN, so the
  // plain read spreads it too.
  EXPECT_TRUE(std::isnan(line.read(1.0f)));
  EXPECT_EQ(out[2], 3.0f);
}

// Reads ahead of a run of pushes against reading between them, one push at a time: the same bits
// whenever every read lies before the run, and nothing read otherwise.
TEST(DelayLine, ReadsAheadOfPushesEqualReadsBetweenThem) {
  constexpr std::size_t block = 16;
  struct Case {
    const char* what;
    float first, step;  // delays[j] = first + step × j
    bool ahead;
  };
  const float limit = 38.0f;  // a line of 38: delays 0..38
  const Case cases[] = {
      {"a fixed delay of the run's length", 15.0f, 0.0f, true},
      {"each read just at its own push", 0.0f, 1.0f, true},
      {"sweeping up with fractions", 20.25f, 0.75f, true},
      {"at the far end", limit, 0.0f, true},
      {"one read into the run", 14.5f, 0.0f, false},
      {"past the far end", limit + 0.5f, 0.0f, false},
      {"below zero", -1.0f, 0.0f, false},
  };
  std::mt19937 random(5);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 40; offset += 13) {  // where in the ring the run starts
      dsp::DelayLine line(38), plain(38);
      for (std::size_t i = 0; i < 100 + offset; ++i) {
        const float v = sample(random);
        line.push(v);
        plain.push(v);
      }
      float delays[block], ahead[block], between[block], untouched[block];
      for (std::size_t j = 0; j < block; ++j) {
        // Read j happens after j pushes, so it stays before the run while its delay is at least j:
        // 15 is enough for the last read, j = 15, while 14.5 would need the run's first sample.
        delays[j] = c.first + c.step * static_cast<float>(j);
        // 7 lies outside the sample range of -1 to 1, so a write by a refused call shows up.
        ahead[j] = untouched[j] = 7.0f;
      }
      ASSERT_EQ(line.read_ahead(delays, ahead), c.ahead) << c.what;
      if (!c.ahead) {
        EXPECT_EQ(std::memcmp(ahead, untouched, sizeof ahead), 0) << c.what;
        continue;
      }
      for (std::size_t j = 0; j < block; ++j) {
        between[j] = plain.read(delays[j]);
        plain.push(sample(random));
      }
      EXPECT_EQ(std::memcmp(ahead, between, sizeof ahead), 0) << c.what << ", offset " << offset;
    }
  }
  dsp::DelayLine line(38);
  // NaN is neither below nor above a bound, so a range check has to be phrased to refuse it, even
  // when the delay beside it is fine.
  float nan_delay[2] = {3.0f, std::numeric_limits<float>::quiet_NaN()}, out[2];
  EXPECT_FALSE(line.read_ahead(nan_delay, out));
}

TEST(FastMath, SineOfTurnIsWithin5e7OfLibmAndPreciseForSmallAngles) {
  constexpr double two_pi = 2.0 * 3.14159265358979323846;
  std::vector<float> inputs;
  // i / 2^18 is exact in a float, so the grid covers [0, 1) without rounding; the extra values sit
  // on and right beside the quarter turns.
  for (int i = 0; i < 1 << 18; ++i) inputs.push_back(static_cast<float>(i) / static_cast<float>(1 << 18));
  for (float t : {0.25f, 0.5f, 0.75f, 0.24999999f, 0.25000003f, 0.74999994f, 0.75000006f, 0.99999994f})
    inputs.push_back(t);
  double worst = 0;
  for (float t : inputs) worst = std::max(worst, std::fabs(dsp::sine_of_turn(t) - std::sin(two_pi * t)));
  EXPECT_LT(worst, 5e-7);
  // Small angles, and those just past half a turn, as a low filter cutoff asks for: relative.
  for (double t = 1e-7; t < 0.01; t *= 1.37) {
    for (const double at : {t, 0.5 + t, 1.0 - t}) {
      // The reference is taken at the turn after rounding to float, so the rounding of 0.5 + t is
      // not charged to the function. At t = 1e-7 the sine is about 6.3e-7, where the absolute
      // bound of 5e-7 would say almost nothing.
      const auto turn = static_cast<float>(at);
      const double exact = std::sin(two_pi * static_cast<double>(turn));
      EXPECT_NEAR(dsp::sine_of_turn(turn), exact, 1e-6 * std::fabs(exact)) << at;
    }
  }
  expect_lanes_match_scalar(inputs, [](const auto& t) { return dsp::sine_of_turn(t); });
}
