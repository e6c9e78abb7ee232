/*
 * Checks the short-time Fourier transform, its inverse and the reflecting padding both rest on.
 * `Stft` fixes window size, hop and scaling when made; `forward` then gives frames of bins and
 * `inverse` turns them back into as many samples as asked for. The forward direction is compared
 * with a directly computed transform, and the inverse with the signal that went in.
 */
#include "stft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace stft = orvalune_ml::stft;
using stft::Spectrogram;
using stft::Stft;

namespace {

// Fixed seeds give the same signal on each run of a build, so a failure can be repeated.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.8f, 0.8f);
  std::vector<float> out(count);
  for (auto& v : out) v = value(random);
  return out;
}

// `b` must be at least as long as `a`; callers compare the sizes first.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float most = 0;
  for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

}  // namespace

TEST(StftReflectPad, ReflectsAboutTheEdgesWithoutRepeatingThemAndContinuesPeriodically) {
  struct Case {
    std::vector<float> samples;
    std::size_t left, right;
    std::vector<float> padded;
  };
  const float a = 1, b = 2, c = 3;
  // Three samples repeat with a period of 2 * (3 - 1) = 4. With 7 on the left, index -7 falls on
  // -7 + 8 = 1, which is b. A single sample has a period of 0 and is simply repeated.
  const std::vector<Case> cases = {
      {{a, b, c}, 2, 3, {c, b, a, b, c, b, a, b}},
      {{a}, 2, 3, {a, a, a, a, a, a}},
      {{a, b}, 5, 0, {b, a, b, a, b, a, b}},
      {{a, b, c}, 0, 0, {a, b, c}},
      {{a, b, c}, 7, 0, {b, c, b, a, b, c, b, a, b, c}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.left);
    EXPECT_EQ(stft::reflect_pad(k.samples, k.left, k.right), k.padded);
  }
}

TEST(StftForward, FramesAreTheLengthOverTheHopPlusOne) {
  struct Case {
    std::size_t samples, n_fft, hop;
    bool normalized;
    std::size_t frames, bins;
  };
  // The window size does not enter the count, because half a window is padded on both sides. 1000
  // samples at a hop of 441 give 2 + 1 = 3 frames, and fewer samples than one hop still give one.
  for (const auto& c : {Case{352800, 2048, 441, false, 801, 1025}, Case{347136, 4096, 1024, true, 340, 2049},
                        Case{1, 2048, 441, false, 1, 1025}, Case{300, 4096, 1024, true, 1, 2049},
                        Case{1000, 2048, 441, false, 3, 1025}}) {
    SCOPED_TRACE(c.samples);
    const Stft transform(c.n_fft, c.hop, c.normalized);
    const auto spectrogram = transform.forward(noise(c.samples, 1));
    EXPECT_EQ(spectrogram.frames, c.frames);
    EXPECT_EQ(spectrogram.bins, c.bins);
    EXPECT_EQ(spectrogram.data.size(), c.frames * c.bins);
  }
}

TEST(StftForward, EachFrameIsTheDftOfTheWindowedReflectedSignalAroundItsCentre) {
  // Checked against a plain DFT in double precision, on a signal shorter than the window so the
  // padding reflects more than once.
  constexpr std::size_t n = 16, hop = 4;
  const auto samples = noise(11, 2);
  for (bool normalized : {false, true}) {
    SCOPED_TRACE(normalized);
    const Stft transform(n, hop, normalized);
    const auto spectrogram = transform.forward(samples);
    ASSERT_EQ(spectrogram.frames, 11 / hop + 1);
    // Half a window in front puts sample f * hop at the middle of frame f, which therefore starts
    // at f * hop in the padded signal.
    const auto padded = stft::reflect_pad(samples, n / 2, n / 2);
    // Normalizing divides by the root of the window size, here 1 / 4 for 16.
    const double scale = normalized ? 1 / std::sqrt(double{n}) : 1;
    for (std::size_t f = 0; f < spectrogram.frames; ++f) {
      for (std::size_t k = 0; k < n / 2 + 1; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // The cosine is divided by n, not n - 1: this is the periodic Hann window, and the
          // symmetric one would miss the bound.
          const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
          sum += padded[f * hop + i] * w * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * i) / n);
        }
        const auto got = spectrogram.data[f * spectrogram.bins + k];
        EXPECT_NEAR(got.real(), sum.real() * scale, 1e-5) << f << " " << k;
        EXPECT_NEAR(got.imag(), sum.imag() * scale, 1e-5) << f << " " << k;
      }
    }
  }
}

TEST(StftInverse, GivesBackTheForwardsInput) {
  struct Case {
    std::size_t n_fft, hop;
    bool normalized;
    std::size_t samples;
  };
  for (const auto& c : {Case{2048, 441, false, 88200}, Case{4096, 1024, true, 88200}, Case{4096, 1024, true, 1500},
                        Case{2048, 441, false, 50001}}) {
    SCOPED_TRACE(c.n_fft);
    SCOPED_TRACE(c.samples);
    const Stft transform(c.n_fft, c.hop, c.normalized);
    const auto signal = noise(c.samples, 3);
    // The length has to be passed because the frames do not tell it: at a hop of 441, both 49833
    // and 50001 samples give 114 frames.
    const auto back = transform.inverse(transform.forward(signal), signal.size());
    ASSERT_EQ(back.size(), signal.size());
    EXPECT_LE(largest_difference(back, signal), 1e-5f);
  }
}

TEST(StftInverse, PositionsNoFrameWeighsAreSilent) {
  // One frame of 2048: output i sits at position i + 1024, so i = 1023 is position 2047, whose
  // squared window (about 5.5e-12) is below the threshold, while i = 1022 is above it; positions
  // from 2048 on lie beyond the frame.
  const Stft transform(2048, 441, false);
  const auto signal = noise(400, 4);
  const auto spectrogram = transform.forward(signal);
  ASSERT_EQ(spectrogram.frames, 1u);
  const auto window = transform.window();
  // The inverse divides by the summed squared windows, and below 1e-11 it gives 0 instead of
  // dividing by almost nothing. These two lines prove that the neighbouring positions lie on
  // either side of that limit.
  ASSERT_LE(window[2047] * window[2047], 1e-11f);
  ASSERT_GT(window[2046] * window[2046], 1e-11f);

  const auto back = transform.inverse(spectrogram, 3000);
  ASSERT_EQ(back.size(), 3000u);
  // Exactly 0, not merely small, since the position is skipped.
  EXPECT_EQ(back[1023], 0.0f);
  EXPECT_NE(back[1022], 0.0f);
  for (std::size_t i = 1024; i < back.size(); ++i) ASSERT_EQ(back[i], 0.0f) << i;
  // What lies within the signal still comes back.
  for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(back[i], signal[i], 1e-5) << i;
}

TEST(StftInverse, TheImaginaryPartsAtZeroAndNyquistAreIgnored) {
  const Stft transform(4096, 1024, true);
  const auto signal = noise(20000, 5);
  auto spectrogram = transform.forward(signal);
  const auto clean = transform.inverse(spectrogram, signal.size());
  for (std::size_t f = 0; f < spectrogram.frames; ++f) {
    // A real signal has no imaginary part in the first and last bin, but a spectrum changed by a
    // complex mask can have one. The result must be equal to the last bit, so these parts may not
    // leak in even slightly.
    spectrogram.data[f * spectrogram.bins].imag(123.0f);
    spectrogram.data[f * spectrogram.bins + spectrogram.bins - 1].imag(-45.0f);
  }
  EXPECT_EQ(transform.inverse(spectrogram, signal.size()), clean);
}

TEST(Stft, TransformsMadeAndRunOnSeveralThreadsAtOnceAgree) {
  const auto signal = noise(30000, 6);
  // Computed before any thread starts, as the reference for the results made side by side.
  const auto expected = Stft(2048, 441, false).forward(signal).data;
  std::vector<std::vector<std::complex<float>>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back([&] {
      // Making the transforms inside the loop lets setting up on one thread overlap with running
      // on another. Each thread writes its own element of `results`, which is sized beforehand, so
      // the test needs no lock.
      for (int round = 0; round < 3; ++round) {
        const Stft mine(2048, 441, false);
        const Stft other(4096, 1024, true);  // another size planned meanwhile
        result = mine.forward(signal).data;
        (void)other.inverse(other.forward(signal), signal.size());
      }
    });
  // All threads must have ended before the results are read.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}
