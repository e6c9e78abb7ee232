/*
 * Steps both envelopes through time by sample counts and compares stage, value and priority with
 * figures worked out from the stage times. An envelope is started with its times, advanced by
 * process() and, in some tests, released on the way, and each call goes on from where the last one
 * stopped. The volume envelope falls exponentially and its process() reports when it has ended,
 * while the modulation envelope falls in a straight line.
 */
#include "envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>

using keldra::EnvelopeStage;
using keldra::EnvelopeTimes;
using keldra::ModulationEnvelope;
using keldra::VolumeEnvelope;

namespace {

// At 1000 Hz one sample is one millisecond, which keeps the stage boundaries readable.
constexpr int rate = 1000;
// In seconds. The attack therefore begins at sample 10, the hold at 20 and the decay at 30; the
// counts in the tests below rest on these marks.
constexpr EnvelopeTimes times{.delay = 0.010f, .attack = 0.010f, .hold = 0.010f, .decay = 0.100f,
                              .sustain_level = 0.1f, .release = 0.100f};

}  // namespace

TEST(VolumeEnvelope, WalksTheStagesWithTheirValuesAndPriorities) {
  // Steps add up: the checks fall at samples 0, 9, 10, 15, 20, 30, 40 and 240. The priority is 4
  // in the delay, 3 plus the value in the attack, 3 in the hold and 1 plus the value in the decay.
  struct Step {
    std::size_t samples;  // advanced before the check
    EnvelopeStage stage;
    float value, priority;
  };
  // About 0.397. Over the whole decay time the factor exp(-9.226) would bring the value down to
  // about 0.0001, so the sustain level is reached well before that time is up.
  const double decayed = std::exp(-9.226 * 0.010 / 0.100);  // 10 ms into the decay
  const Step steps[] = {
      {0, EnvelopeStage::delay, 0.0f, 4.0f},
      {9, EnvelopeStage::delay, 0.0f, 4.0f},
      {1, EnvelopeStage::attack, 0.0f, 3.0f},  // the delay ends exactly at 10 ms
      {5, EnvelopeStage::attack, 0.5f, 3.5f},
      {5, EnvelopeStage::hold, 1.0f, 3.0f},
      {10, EnvelopeStage::decay, 1.0f, 2.0f},
      {10, EnvelopeStage::decay, float(decayed), float(decayed) + 1},
      {200, EnvelopeStage::decay, 0.1f, 1.1f},  // held at the sustain level
  };
  VolumeEnvelope envelope(rate);
  envelope.start_rt(times);
  for (const auto& step : steps) {
    EXPECT_TRUE(envelope.process(step.samples));
    EXPECT_EQ(envelope.stage(), step.stage);
    EXPECT_NEAR(envelope.value(), step.value, 1e-5);
    EXPECT_NEAR(envelope.priority(), step.priority, 1e-5);
  }
}

TEST(VolumeEnvelope, PassesSeveralStagesInOneCall) {
  VolumeEnvelope envelope(rate);
  envelope.start_rt(times);
  // Crosses the delay and the attack at once and lands at sample 25, inside the hold. Even 1000
  // samples more stop in the decay, since it takes release_rt() to enter the release.
  envelope.process(25);
  EXPECT_EQ(envelope.stage(), EnvelopeStage::hold);
  envelope.process(1000);
  EXPECT_EQ(envelope.stage(), EnvelopeStage::decay);
}

TEST(VolumeEnvelope, ReleasesExponentiallyFromTheCurrentValueAndEnds) {
  VolumeEnvelope envelope(rate);
  envelope.start_rt(times);
  envelope.process(40);  // 10 ms into the decay
  // Read before the release, because the release scales down from this level, about 0.397, and not
  // from 1.
  const float level = envelope.value();
  envelope.release_rt();
  EXPECT_EQ(envelope.stage(), EnvelopeStage::release);
  EXPECT_TRUE(envelope.process(10));
  EXPECT_NEAR(envelope.value(), level * std::exp(-9.226 * 0.1), 1e-6);
  EXPECT_NEAR(envelope.priority(), envelope.value(), 1e-7);
  // level * exp(-92.26 t) reaches 0.001 after ln(0.001 / level) / -92.26, about 65 ms.
  EXPECT_TRUE(envelope.process(54));
  // 66 ms into the release, just past the end; the call before it stopped at 64 ms, just short of
  // it.
  EXPECT_FALSE(envelope.process(2));
}

TEST(VolumeEnvelope, ReleaseShorterThanTenMillisecondsCountsAsTen) {
  VolumeEnvelope envelope(rate);
  auto quick = times;
  quick.release = 0.001f;
  envelope.start_rt(quick);
  envelope.process(25);  // hold, value 1
  envelope.release_rt();
  envelope.process(5);
  // Halfway through 10 ms the value is about 0.0099. Taken as 1 ms, the release would be
  // practically at zero by now.
  EXPECT_NEAR(envelope.value(), std::exp(-9.226 * 0.005 / 0.01), 1e-6);
}

TEST(VolumeEnvelope, DecayWithoutSustainEndsAtOneThousandth) {
  VolumeEnvelope envelope(rate);
  auto fading = times;
  // With a sustain level above 0.001 the decay would hold there and go on; at 0 the decay itself
  // can end the envelope, without a release.
  fading.sustain_level = 0;
  envelope.start_rt(fading);
  envelope.process(30);  // the decay starts
  // exp(-92.26 t) falls to 0.001 after 74.9 ms.
  EXPECT_TRUE(envelope.process(74));
  EXPECT_FALSE(envelope.process(1));
}

// The decay time is that of a fall from 1 to 0, not to the sustain level. After 50 of 100 ms the
// value is 0.5, where a fall to 0.1 over the full time would give 0.55; the level 0.1 is reached
// after 90 ms and then held.
TEST(ModulationEnvelope, RisesHoldsAndDecaysLinearlyToTheSustainLevel) {
  ModulationEnvelope envelope(rate);
  envelope.start_rt(times);
  const std::pair<std::size_t, float> steps[] = {
      {5, 0.0f}, {10, 0.5f}, {5, 1.0f}, {10, 1.0f}, {50, 0.5f}, {100, 0.1f}};
  for (const auto& [samples, value] : steps) {
    envelope.process(samples);
    EXPECT_NEAR(envelope.value(), value, 1e-5) << "after " << samples;
  }
}

TEST(ModulationEnvelope, ReleasedInItsAttackFallsLinearlyToZeroOverTheReleaseTime) {
  ModulationEnvelope envelope(rate);
  envelope.start_rt(times);
  envelope.process(15);  // half way up: 0.5
  envelope.release_rt();
  // The release takes its full 100 ms from any level: after 25 ms, 0.5 x 0.75 = 0.375. The last
  // step checks that the value stays at 0 and does not go negative.
  const std::pair<std::size_t, float> steps[] = {{25, 0.375f}, {50, 0.125f}, {25, 0.0f}, {100, 0.0f}};
  for (const auto& [samples, value] : steps) {
    envelope.process(samples);
    EXPECT_NEAR(envelope.value(), value, 1e-5);
  }
}

TEST(ModulationEnvelope, KeepsAShortReleaseAsItIs) {
  ModulationEnvelope envelope(rate);
  auto quick = times;
  quick.release = 0.002f;
  envelope.start_rt(quick);
  envelope.process(25);
  envelope.release_rt();
  envelope.process(1);
  // Halfway through 2 ms. With the volume envelope's minimum of 10 ms it would still be 0.9.
  EXPECT_NEAR(envelope.value(), 0.5f, 1e-5);
}

TEST(EnvelopeStage, NextFollowsTheOrderAndStopsAtRelease) {
  EXPECT_EQ(keldra::next(EnvelopeStage::delay), EnvelopeStage::attack);
  EXPECT_EQ(keldra::next(EnvelopeStage::attack), EnvelopeStage::hold);
  EXPECT_EQ(keldra::next(EnvelopeStage::hold), EnvelopeStage::decay);
  EXPECT_EQ(keldra::next(EnvelopeStage::decay), EnvelopeStage::release);
  // The release is its own successor, so stepping on never leaves the enum's range.
  EXPECT_EQ(keldra::next(EnvelopeStage::release), EnvelopeStage::release);
}
