// The output meter: peaks, the sample window and the spectrum.
#include "audio/meter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "support/alloc_guard.hpp"

namespace {

using namespace native_engine;

std::vector<float> sine(double hz, std::uint32_t rate, std::size_t count, float amplitude = 1.0f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return samples;
}

// The band whose range holds `hz` at 48 kHz with 32 bins.
std::size_t band_of(double hz) {
  const double ratio = 16000.0 / 40.0;
  return static_cast<std::size_t>(std::floor(32.0 * std::log(hz / 40.0) / std::log(ratio)));
}

std::size_t loudest(const std::vector<float>& bands) {
  return static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
}

}  // namespace

TEST(OutputMeter, PeaksFollowTheChannelsAndResetAtEachLook) {
  struct Case {
    std::vector<float> buffer;
    std::size_t channels;
    float left, right;
  } cases[] = {
      {{1.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f}, 2, 1.0f, 0.0f},        // a square wave on channel 0 only
      {{0.25f, -0.75f, 0.5f}, 1, 0.75f, 0.75f},                       // mono: both are the one channel
      {{0.1f, 0.2f, 0.9f, 0.3f, NAN, -0.4f, 0.0f, 0.0f}, 4, 0.1f, 0.4f},  // NaN is ignored
      {{}, 2, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    auto [tap, meter] = meter::meter();
    {
      test_support::AllocGuard guard;
      tap.record(c.buffer, c.channels);
    }
    const auto levels = meter->look(48000, 4);
    EXPECT_EQ(levels.peak_left, c.left) << c.channels;
    EXPECT_EQ(levels.peak_right, c.right) << c.channels;
    const auto again = meter->look(48000, 4);
    EXPECT_EQ(again.peak_left, 0.0f);
    EXPECT_EQ(again.peak_right, 0.0f);
    EXPECT_EQ(again.bands, levels.bands) << "no new samples, the same spectrum";
  }
}

TEST(OutputMeter, TheRingKeepsWhatFitsAndTheWindowTheNewest2048) {
  auto [tap, meter] = meter::meter();
  // 10000 mono samples, each its own index: the ring keeps 0..8191, the window 6144..8191.
  std::vector<float> numbered(10000);
  for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i] = static_cast<float>(i);
  tap.record(numbered, 1);
  meter->look(48000, 32);
  // One more sample shifts the window by one; a window of 2048 silent samples would give zero bands.
  tap.record(std::vector<float>{0.0f}, 1);
  const auto with_old = meter->look(48000, 32);
  float sum = 0;
  for (float band : with_old.bands) sum += band;
  EXPECT_GT(sum, 0.0f);

  // 2048 silent samples push everything out.
  tap.record(std::vector<float>(2048, 0.0f), 1);
  const auto silent = meter->look(48000, 32);
  for (float band : silent.bands) EXPECT_EQ(band, 0.0f);
}

TEST(OutputMeter, ALookAtRateZeroReadsItAsOne) {
  auto [tap, meter] = meter::meter();
  tap.record(std::vector<float>{0.5f, -0.25f}, 2);
  const auto levels = meter->look(0, 8);  // rate 0 reads as 1
  EXPECT_EQ(levels.peak_left, 0.5f);
  EXPECT_EQ(levels.peak_right, 0.25f);
  ASSERT_EQ(levels.bands.size(), 8u);
  for (float band : levels.bands) EXPECT_TRUE(band >= 0.0f && band <= 1.0f);
}

TEST(Spectrum, AFullScaleSineLightsItsBandNearOne) {
  constexpr std::uint32_t rate = 48000;
  struct Case {
    double hz;
  } cases[] = {{100.0}, {1000.0}, {15000.0}};
  for (const Case& c : cases) {
    // A whole number of transform bins, so the sine sits on one.
    const double hz = std::round(c.hz / (rate / 2048.0)) * (rate / 2048.0);
    const auto bands = meter::spectrum(sine(hz, rate, 2048), rate, 32);
    ASSERT_EQ(bands.size(), 32u);
    // Bands narrower than a transform bin start at the bin below, so the sine's bin may fall in
    // the band above the one its frequency names.
    const std::size_t band = loudest(bands);
    EXPECT_LE(band - band_of(hz), 1u) << hz;
    EXPECT_NEAR(bands[band], 1.0f, 0.01f) << hz;
    for (std::size_t j = 0; j < 32; ++j)
      if (j + 3 < band || j > band + 3) {
        EXPECT_LT(bands[j], 0.75f) << hz << " band " << j;
      }
  }

  // A sine at -45 dB sits half way up.
  const double hz = 40 * (48000 / 2048.0);
  const auto quiet = meter::spectrum(sine(hz, rate, 2048, std::pow(10.0f, -45.0f / 20.0f)), rate, 32);
  EXPECT_NEAR(quiet[loudest(quiet)], 0.5f, 0.01f);
}

TEST(Spectrum, EdgesGiveZerosNotFailures) {
  EXPECT_TRUE(meter::spectrum(std::vector<float>(2048, 0.5f), 48000, 0).empty());
  EXPECT_EQ(meter::spectrum({}, 48000, 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(meter::spectrum(std::vector<float>(2048, 0.0f), 48000, 32), std::vector<float>(32, 0.0f));
  // Above 16 kHz nothing is shown: the top band ends at transform bin 682.
  const double hz = 700 * (48000 / 2048.0);
  for (float band : meter::spectrum(sine(hz, 48000, 2048), 48000, 32)) EXPECT_LT(band, 0.75f);
  // Odd sizes and tiny rates still give values in range.
  for (float band : meter::spectrum(sine(300, 8000, 1000), 1, 16)) EXPECT_TRUE(band >= 0.0f && band <= 1.0f);
  for (float band : meter::spectrum(std::vector<float>{1.0f}, 48000, 3)) EXPECT_EQ(band, 0.0f);
}
