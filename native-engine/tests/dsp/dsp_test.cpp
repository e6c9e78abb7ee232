/*
 * Checks the audio building blocks against references worked out here by another route: filters
 * against their transfer function, the reverb impulse against a second run of its noise
 * recurrence, the convolver against a plain sum of products. Other tests push arguments past their
 * ranges, or compare a cleared object with a new one sample by sample. Noise comes from fixed
 * seeds, so a failure can be repeated. Some calls to functions ending in _rt, and the convolver's
 * clear(), run inside an allocation guard, with the buffers they need built before it.
 */
#include "dsp/dsp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "support/alloc_guard.hpp"

namespace dsp = native_engine::dsp;
using dsp::FilterKind;

namespace {

constexpr double pi = std::numbers::pi;

// Evaluates the transfer function on the unit circle, with a0 already divided out to 1. At 0 Hz z1
// is 1, giving (b0 + b1 + b2) / (1 + a1 + a2); at half the sample rate it is -1 and the signs of
// b1 and a1 flip. The sums run in double, so the error left is mostly the rounding of the float
// coefficients.
std::complex<double> response(const dsp::BiquadCoefficients& c, double frequency, double sample_rate) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * frequency / sample_rate);
  const std::complex<double> z2 = z1 * z1;
  const double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  return (b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2);
}

double magnitude(const dsp::BiquadCoefficients& c, double frequency, double sample_rate = 48000.0) {
  return std::abs(response(c, frequency, sample_rate));
}

// Exact equality is meant: a clamped argument has to give the very coefficients of the limit, not
// just close ones.
void expect_same(const dsp::BiquadCoefficients& a, const dsp::BiquadCoefficients& b) {
  EXPECT_EQ(a.b0, b.b0);
  EXPECT_EQ(a.b1, b.b1);
  EXPECT_EQ(a.b2, b.b2);
  EXPECT_EQ(a.a1, b.a1);
  EXPECT_EQ(a.a2, b.a2);
}

// Decibels to an amplitude factor: 20 dB is 10, 6 dB about 1.995, -3 dB about 0.708.
double db(double gain) { return std::pow(10.0, gain / 20.0); }

}  // namespace

TEST(FilterKind, ParsesExactNamesOnly) {
  // The whole text has to match, case and spaces included. "none" gives the same value as any
  // unknown word, so a caller can't tell the two apart.
  const std::pair<const char*, FilterKind> cases[] = {
      {"lowpass", FilterKind::lowpass},     {"highpass", FilterKind::highpass},
      {"bandpass", FilterKind::bandpass},   {"lowshelf", FilterKind::lowshelf},
      {"highshelf", FilterKind::highshelf}, {"peaking", FilterKind::peaking},
      {"notch", FilterKind::notch},         {"allpass", FilterKind::allpass},
      {"Lowpass", FilterKind::none},        {"low-pass", FilterKind::none},
      {"PEAKING", FilterKind::none},        {"notch ", FilterKind::none},
      {"", FilterKind::none},               {"none", FilterKind::none},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(dsp::parse_filter_kind(text), kind) << text;
  // The numbers matter as well as the names: a test below casts 0 to 7 to reach the eight real
  // kinds, which needs `none` to stay behind them.
  EXPECT_EQ(static_cast<int>(FilterKind::allpass), 7);
  EXPECT_EQ(static_cast<int>(FilterKind::none), 8);
}

TEST(Biquad, ResponsesMatchTheirDefinitionsAtChosenFrequencies) {
  // `q` has two meanings. For lowpass and highpass it is a resonance in dB, so 6 means a Q of
  // about 1.995, which is also the magnitude at the corner. For bandpass, notch, allpass and
  // peaking it is a plain Q, and the shelves ignore it.
  struct Case {
    const char* what;
    FilterKind kind;
    float frequency, q, gain;
    double at;        // frequency where the response is checked
    double expected;  // magnitude there
  };
  const double f0 = 1000.0;
  const Case cases[] = {
      {"lowpass passes DC", FilterKind::lowpass, 1000, 0, 0, 0.0, 1.0},
      {"lowpass q 0 dB is Q 1 at the corner", FilterKind::lowpass, 1000, 0, 0, f0, 1.0},
      {"lowpass q 6 dB peaks by 6 dB", FilterKind::lowpass, 1000, 6, 0, f0, db(6)},
      {"lowpass stops Nyquist", FilterKind::lowpass, 1000, 0, 0, 24000.0, 0.0},
      {"highpass passes Nyquist", FilterKind::highpass, 1000, 0, 0, 24000.0, 1.0},
      {"highpass q -3 dB at the corner", FilterKind::highpass, 1000, -3, 0, f0, db(-3)},
      {"highpass stops DC", FilterKind::highpass, 1000, 0, 0, 0.0, 0.0},
      {"bandpass has 0 dB at its centre", FilterKind::bandpass, 1000, 2, 0, f0, 1.0},
      {"bandpass stops DC", FilterKind::bandpass, 1000, 2, 0, 0.0, 0.0},
      {"notch removes its centre", FilterKind::notch, 1000, 1, 0, f0, 0.0},
      {"notch passes DC", FilterKind::notch, 1000, 1, 0, 0.0, 1.0},
      {"allpass keeps the level", FilterKind::allpass, 1000, 0.5f, 0, 3000.0, 1.0},
      {"peaking lifts its centre", FilterKind::peaking, 1000, 1, 9, f0, db(9)},
      {"peaking cuts its centre", FilterKind::peaking, 1000, 1, -12, f0, db(-12)},
      {"peaking leaves DC", FilterKind::peaking, 1000, 1, 9, 0.0, 1.0},
      {"lowshelf lifts DC", FilterKind::lowshelf, 1000, 0, 6, 0.0, db(6)},
      {"lowshelf has half its gain at the corner", FilterKind::lowshelf, 1000, 0, 6, f0, db(3)},
      {"lowshelf leaves Nyquist", FilterKind::lowshelf, 1000, 0, 6, 24000.0, 1.0},
      {"highshelf lifts Nyquist", FilterKind::highshelf, 1000, 0, -8, 24000.0, db(-8)},
      {"highshelf has half its gain at the corner", FilterKind::highshelf, 1000, 0, -8, f0, db(-4)},
      {"highshelf leaves DC", FilterKind::highshelf, 1000, 0, -8, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    const auto coefficients = dsp::biquad_coefficients(c.kind, c.frequency, c.q, c.gain, 48000.0f);
    EXPECT_NEAR(magnitude(coefficients, c.at), c.expected, 1e-4) << c.what;
  }
  const auto allpass = dsp::biquad_coefficients(FilterKind::allpass, 1000, 0.5f, 0, 48000.0f);
  // A half turn can come out as +pi or -pi depending on rounding, so the sign is dropped before
  // comparing.
  EXPECT_NEAR(std::abs(std::arg(response(allpass, f0, 48000.0))), pi, 1e-4) << "allpass turns its centre by half a cycle";
}

TEST(Biquad, ClampsFrequencyAndQ) {
  // At this rate the upper limit is 0.4995 × 48000 = 23976 Hz, just short of the 24000 Hz where
  // the band ends; 30000 is pulled back to it.
  const float sr = 48000.0f;
  // Frequencies at or below 0 act as 1 Hz; above 0.4995 × rate as that limit.
  for (FilterKind kind : {FilterKind::lowpass, FilterKind::peaking, FilterKind::highshelf}) {
    const auto one_hz = dsp::biquad_coefficients(kind, 1.0f, 1.0f, 3.0f, sr);
    expect_same(dsp::biquad_coefficients(kind, 0.0f, 1.0f, 3.0f, sr), one_hz);
    expect_same(dsp::biquad_coefficients(kind, -500.0f, 1.0f, 3.0f, sr), one_hz);
    const auto top = dsp::biquad_coefficients(kind, 0.4995f * sr, 1.0f, 3.0f, sr);
    expect_same(dsp::biquad_coefficients(kind, 30000.0f, 1.0f, 3.0f, sr), top);
  }
  // A linear Q of 0 or below is 0.0001.
  expect_same(dsp::biquad_coefficients(FilterKind::bandpass, 800, 0.0f, 0, sr),
              dsp::biquad_coefficients(FilterKind::bandpass, 800, 0.0001f, 0, sr));
  expect_same(dsp::biquad_coefficients(FilterKind::notch, 800, -2.0f, 0, sr),
              dsp::biquad_coefficients(FilterKind::notch, 800, 0.0001f, 0, sr));
  // A shelf ignores q.
  expect_same(dsp::biquad_coefficients(FilterKind::lowshelf, 800, 0.3f, 4, sr),
              dsp::biquad_coefficients(FilterKind::lowshelf, 800, 7.0f, 4, sr));
  // A peaking band of 0 dB is the identity: b equals a.
  const auto flat = dsp::biquad_coefficients(FilterKind::peaking, 2500, 1.4f, 0.0f, sr);
  // b0 is compared with 1 because that is a0 after normalising. With b equal to a, the numerator
  // and denominator cancel at any frequency.
  EXPECT_FLOAT_EQ(flat.b0, 1.0f);
  EXPECT_FLOAT_EQ(flat.b1, flat.a1);
  EXPECT_FLOAT_EQ(flat.b2, flat.a2);
}

// Gains, resonances and qualities past 120 dB are held there, NaN at the low end, and frequencies
// that are not finite at the edges; no value gives a coefficient or a state that is not finite.
TEST(Biquad, AnyArgumentsGiveFiniteCoefficientsAndAFiniteSection) {
  const float sr = 48000.0f;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Covers the eight real kinds, 0 to 7; `none` is 8 and left out.
  for (int k = 0; k < 8; ++k) {
    const auto kind = static_cast<FilterKind>(k);
    SCOPED_TRACE(k);
    // The range's ends stand for what lies past them.
    expect_same(dsp::biquad_coefficients(kind, 900, 2, 2000, sr), dsp::biquad_coefficients(kind, 900, 2, 120, sr));
    expect_same(dsp::biquad_coefficients(kind, 900, 2, -inf, sr), dsp::biquad_coefficients(kind, 900, 2, -120, sr));
    expect_same(dsp::biquad_coefficients(kind, 900, 2, nan, sr), dsp::biquad_coefficients(kind, 900, 2, -120, sr));
    expect_same(dsp::biquad_coefficients(kind, nan, 2, 3, sr), dsp::biquad_coefficients(kind, 1, 2, 3, sr));
    expect_same(dsp::biquad_coefficients(kind, inf, 2, 3, sr), dsp::biquad_coefficients(kind, 0.4995f * sr, 2, 3, sr));
    // The 120 dB limit is in the unit `q` has for the kind. Where q is in dB the low end is -120;
    // where it is linear the high end is 1e6, as 20 × log10(1e6) = 120. For shelves the comparison
    // holds anyway.
    if (kind == FilterKind::lowpass || kind == FilterKind::highpass)
      expect_same(dsp::biquad_coefficients(kind, 900, -1e30f, 3, sr), dsp::biquad_coefficients(kind, 900, -120, 3, sr));
    else
      expect_same(dsp::biquad_coefficients(kind, 900, 1e30f, 3, sr), dsp::biquad_coefficients(kind, 900, 1e6f, 3, sr));

    struct Arguments {
      float frequency, q, gain;
    };
    // One argument at a time is extreme and the other two stay ordinary, so the values in a
    // failure message point to the cause.
    std::vector<Arguments> cases;
    for (float f : {nan, -inf, inf, 0.0f, 1e30f}) cases.push_back({f, 1, 6});
    for (float q : {nan, -inf, inf, -1e30f, 1e30f, -1.0f}) cases.push_back({1000, q, 6});
    for (float g : {nan, -inf, inf, -2000.0f, 2000.0f, 1e30f}) cases.push_back({1000, 1, g});
    for (const Arguments& a : cases) {
      const auto c = dsp::biquad_coefficients(kind, a.frequency, a.q, a.gain, sr);
      for (float v : {c.b0, c.b1, c.b2, c.a1, c.a2}) ASSERT_TRUE(std::isfinite(v)) << a.frequency << " " << a.q << " " << a.gain;
      // A second of full-scale noise through the section: no sample or state runs off.
      std::mt19937 random(5);
      std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
      dsp::BiquadState state;
      for (int n = 0; n < 48000; ++n) {
        const float y = state.step_rt(c, unit(random));
        // The two state values are checked along with the output, since they carry over into later
        // samples and a bad one would stay in the loop.
        ASSERT_TRUE(std::isfinite(y) && std::isfinite(state.z1) && std::isfinite(state.z2))
            << a.frequency << " " << a.q << " " << a.gain << " at " << n;
      }
    }
  }
}

TEST(Biquad, StepRunsTheTransposedDirectForm) {
  // Filtering a sinusoid through the step settles on the magnitude of the response.
  const float sr = 48000.0f;
  const auto c = dsp::biquad_coefficients(FilterKind::lowpass, 2000, 3, 0, sr);
  dsp::BiquadState state;
  double peak = 0;
  for (int n = 0; n < 48000; ++n) {
    const float y = state.step_rt(c, static_cast<float>(std::sin(2 * pi * 2000 * n / sr)));
    // The first half second is left out: there the filter still rings from its start at zero, and
    // that transient could exceed the settled peak.
    if (n > 24000) peak = std::max(peak, std::fabs(static_cast<double>(y)));
  }
  EXPECT_NEAR(peak, magnitude(c, 2000), 1e-3);
}

TEST(DelayLine, ReadsAtAndBeyondItsEnds) {
  dsp::DelayLine fresh(10);
  // The length is the longest delay plus 2, but at least 6: 10 gives 12, 4 gives 6, and 0 gives 6
  // instead of 2.
  EXPECT_EQ(fresh.length(), 12u);
  // A line nothing was pushed into reads as silence.
  EXPECT_EQ(fresh.read(0), 0.0f);
  EXPECT_EQ(dsp::DelayLine(0).length(), 6u);
  EXPECT_EQ(dsp::DelayLine(4).length(), 6u);

  dsp::DelayLine line(10);  // length 12: delays 0..10
  for (int i = 1; i <= 30; ++i) line.push(static_cast<float>(i));  // wraps around twice
  // The pushed values form a ramp that ends at 30, so delay d should read 30 - d. Between whole
  // delays the read is linear: 2.5 lies halfway between 28 and 27 and gives 27.5. NaN is handled
  // like a delay below 0.
  const std::pair<float, float> reads[] = {
      {0.0f, 30.0f},   {1.0f, 29.0f},  {2.5f, 27.5f},   {10.0f, 20.0f}, {9.25f, 20.75f},
      {11.0f, 20.0f},  {500.0f, 20.0f},  // beyond length - 2: the oldest readable sample
      {-3.0f, 30.0f},  {std::nanf(""), 30.0f},  // below 0: the newest sample
  };
  for (const auto& [delay, expected] : reads) EXPECT_FLOAT_EQ(line.read(delay), expected) << delay;
}

// No tail and no pre-delay would come to 0 samples. One zero per channel is given instead, so the
// impulse is not empty.
TEST(ReverbImpulse, EmptyArgumentsGiveOneSilentSample) {
  const auto impulse = dsp::reverb_impulse(0.0f, 0.0f, 0.5f, 48000);
  ASSERT_EQ(impulse.left.size(), 1u);
  ASSERT_EQ(impulse.right.size(), 1u);
  EXPECT_EQ(impulse.left[0], 0.0f);
  EXPECT_EQ(impulse.right[0], 0.0f);
}

TEST(ReverbImpulse, FollowsItsNoiseGeneratorAndEnvelope) {
  struct Case {
    float decay, pre_delay_ms, damping;
    unsigned rate;
  };
  // The first row gives 96 samples of pre-delay and 2400 of tail. The last has a damping of 7,
  // which has to act like 1.
  const Case cases[] = {{0.05f, 2.0f, 0.0f, 48000}, {0.1f, 0.0f, 1.0f, 44100}, {0.02f, 10.0f, 0.4f, 8000},
                        {0.01f, 1.0f, 7.0f, 48000}};
  for (const Case& c : cases) {
    const auto impulse = dsp::reverb_impulse(c.decay, c.pre_delay_ms, c.damping, c.rate);
    const auto pre = static_cast<std::size_t>(std::llround(c.pre_delay_ms / 1000.0 * c.rate));
    const auto tail = static_cast<std::size_t>(std::llround(c.decay * static_cast<double>(c.rate)));
    ASSERT_EQ(impulse.left.size(), pre + tail);
    ASSERT_EQ(impulse.right.size(), pre + tail);

    // The reference: one linear congruential stream, left takes the first tail draws, right the next.
    std::uint64_t state = 0xE493FC5C;
    // The first draw is the seed itself, and the recurrence steps before each later one. The flag
    // sits outside the channel loop so that the right channel carries on the stream instead of
    // starting it again.
    bool first = true;
    // The step of a one-pole lowpass over the noise: damping 0 gives k = 0.8, 0.4 gives 0.488 and
    // 1 gives 0.02. More damping means smaller steps and a duller tail.
    const double k = 1.0 - (0.2 + 0.78 * std::clamp(static_cast<double>(c.damping), 0.0, 1.0));
    const std::vector<float>* channels[] = {&impulse.left, &impulse.right};
    for (const auto* channel : channels) {
      for (std::size_t i = 0; i < pre; ++i) ASSERT_EQ((*channel)[i], 0.0f);
      // The smoothing starts from zero in both channels; just the random state is shared.
      double w = 0;
      for (std::size_t j = 0; j < tail; ++j) {
        // The state stays below 2^32 and the factor below 2^21, so the product fits 64 bits and
        // nothing is lost before the modulo.
        if (!first) state = (state * 1664525 + 1013904223) % 4294967296ull;
        first = false;
        const double r = static_cast<double>(state) / 4294967295.0 * 2.0 - 1.0;
        w += (r - w) * k;
        // Falls from 1 at the start of the tail towards 0 at the decay time. The max keeps the
        // base from going negative, for which pow with exponent 2.2 would give NaN.
        const double envelope = std::pow(std::max(0.0, 1.0 - (static_cast<double>(j) / c.rate) / c.decay), 2.2);
        ASSERT_NEAR((*channel)[pre + j], envelope * w, 1e-5) << j;
      }
    }
    if (tail > 0) {
      // Checks the seed against a written-out number, apart from the loop above. The first sample
      // is the first draw times k, because w starts at 0 and the envelope at 1: with damping 0,
      // about 0.6286.
      EXPECT_NEAR(impulse.left[pre], 0.7857662 * k, 1e-6);
    }

    // A second call has to give the same samples, so no generator state may survive from one call
    // to the next.
    const auto again = dsp::reverb_impulse(c.decay, c.pre_delay_ms, c.damping, c.rate);
    EXPECT_EQ(again.left, impulse.left);
    EXPECT_EQ(again.right, impulse.right);
  }
}

TEST(ConvolverNormalisation, ScalesByTheLoudnessAndTheRate) {
  // The loudness is taken over both channels together: one sample of 1 among 8 gives an rms of
  // sqrt(1/8), about 0.354. The gain is then 0.00125 / 0.354, about 0.00354 at 44100 Hz and
  // 0.00325 at 48000.
  const dsp::StereoImpulse click{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}};
  const double rms = std::sqrt(1.0 / 8.0);
  EXPECT_FLOAT_EQ(dsp::convolver_normalisation(click, 48000), static_cast<float>(1.0 / rms * 0.00125 * 44100 / 48000));
  EXPECT_FLOAT_EQ(dsp::convolver_normalisation(click, 44100), static_cast<float>(1.0 / rms * 0.00125));
  // A silent impulse is treated as one of rms 0.000125.
  const dsp::StereoImpulse silent{{0.0f}, {0.0f}};
  // The floor avoids a division by zero and caps the gain at this rate at 0.00125 / 0.000125 = 10.
  EXPECT_FLOAT_EQ(dsp::convolver_normalisation(silent, 44100), 10.0f);
  // A full-scale reverb: the gain brings its rms to 0.00125 at 44100 Hz.
  const auto impulse = dsp::reverb_impulse(2.0f, 10.0f, 0.4f, 44100);
  double sum = 0;
  for (float v : impulse.left) sum += v * v;
  for (float v : impulse.right) sum += v * v;
  const double gain = dsp::convolver_normalisation(impulse, 44100);
  EXPECT_NEAR(std::sqrt(sum / (2.0 * impulse.left.size())) * gain, 0.00125, 1e-7);
}

TEST(Convolver, CountsPartitionsOf256) {
  // The length divided by 256, rounded up, with at least one partition even for an empty channel.
  // 257 has one sample too many for the first and so needs a second.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {256, 1}, {257, 2}, {300, 2}, {513, 3}};
  for (const auto& [length, partitions] : cases) {
    const dsp::Convolver convolver(dsp::StereoImpulse{std::vector<float>(length, 0.1f), std::vector<float>(1, 0.1f)}, 1.0f);
    EXPECT_EQ(convolver.partitions(), partitions) << length;
  }
  // The longer channel decides.
  const dsp::Convolver uneven(dsp::StereoImpulse{std::vector<float>(10), std::vector<float>(600)}, 1.0f);
  // 600 samples need 3 partitions (512 + 88), though the left channel's 10 would fit in one.
  EXPECT_EQ(uneven.partitions(), 3u);
}

TEST(Convolver, EqualsDirectConvolutionOneBlockLate) {
  std::mt19937 random(20240611);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Lengths chosen for one partition, a partial second one, several, and enough that the older
  // partitions spread over more than one per sample.
  const std::size_t lengths[] = {1, 256, 300, 1000, 256 * 300 + 17};
  for (std::size_t length : lengths) {
    // The right channel is about half as long, so the shorter channel's missing end has to count
    // as silence.
    dsp::StereoImpulse impulse{std::vector<float>(length), std::vector<float>(length / 2 + 1)};
    for (float& v : impulse.left) v = unit(random);
    for (float& v : impulse.right) v = unit(random) * 0.5f;
    const float gain = 0.75f;
    auto convolver = std::make_unique<dsp::Convolver>(impulse, gain);

    // Long enough for the whole impulse to be heard after the delay of one block; the odd 77 makes
    // the run end in the middle of a block.
    const std::size_t frames = length + 3 * dsp::Convolver::block + 77;
    std::vector<float> in_left(frames), in_right(frames), out_left(frames), out_right(frames);
    for (std::size_t i = 0; i < frames; ++i) in_left[i] = unit(random), in_right[i] = unit(random);
    {
      // The guard covers just the stepping. The convolver and the buffers are built above it
      // because they allocate.
      test_support::AllocGuard no_allocation;
      for (std::size_t i = 0; i < frames; ++i)
        std::tie(out_left[i], out_right[i]) = convolver->step_rt(in_left[i], in_right[i]);
    }

    // The textbook sum, accumulated in double. `k <= n` stops at the first input sample; beyond it
    // n - k would wrap around, being unsigned.
    auto direct = [&](const std::vector<float>& h, const std::vector<float>& x, std::size_t n) {
      double sum = 0;
      for (std::size_t k = 0; k < h.size() && k <= n; ++k) sum += static_cast<double>(h[k]) * gain * x[n - k];
      return sum;
    };
    // Rounding grows with the square root of the taps.
    const double tolerance = 2e-6 * std::sqrt(static_cast<double>(length)) * 8 + 1e-6;
    // The direct sum costs up to one product per tap, so the longest impulse is checked at every
    // seventh sample. 7 and 256 have no common factor, so the checks still reach all positions
    // within a block.
    for (std::size_t i = 0; i < frames; i += (length > 5000 ? 7 : 1)) {
      // The output comes 256 samples late, so the first block is silent. The test on i also keeps
      // i - 256 from wrapping around.
      const double expected_left = i < 256 ? 0.0 : direct(impulse.left, in_left, i - 256);
      const double expected_right = i < 256 ? 0.0 : direct(impulse.right, in_right, i - 256);
      ASSERT_NEAR(out_left[i], expected_left, tolerance) << "length " << length << " sample " << i;
      ASSERT_NEAR(out_right[i], expected_right, tolerance) << "length " << length << " sample " << i;
    }
  }
}

// A sample that is not finite stays in the spectra for the impulse's length; clear() gives back the
// convolver as it was built.
TEST(Convolver, ClearGivesBackTheConvolverAsBuilt) {
  dsp::StereoImpulse impulse{std::vector<float>(700, 0.01f), std::vector<float>(300, -0.02f)};
  dsp::Convolver used(impulse, 1.0f), fresh(impulse, 1.0f);
  for (int i = 0; i < 100; ++i) used.step_rt(0.5f, -0.5f);
  // One NaN in one channel, in the middle of the first block.
  used.step_rt(std::numeric_limits<float>::quiet_NaN(), 0.0f);
  bool seen = false;
  // The step is written before `|| seen` so that it runs on all 600 rounds; the other way round it
  // would be skipped once a NaN was seen. 600 steps are enough to get past the block delay.
  for (int i = 0; i < 600; ++i) seen = std::isnan(used.step_rt(0.5f, -0.5f).first) || seen;
  EXPECT_TRUE(seen);
  {
    test_support::AllocGuard no_allocation;
    used.clear();
  }
  // 701 samples went in before the clear, which is 189 into a block. So clear() has to reset the
  // place within the block too, or the two would change blocks at different times. The 2000 steps
  // outlast the impulse of 700, and a leftover NaN would fail at once, as it equals nothing.
  for (int i = 0; i < 2000; ++i) {
    const float x = std::sin(0.01f * static_cast<float>(i));
    const auto a = used.step_rt(x, -x), b = fresh.step_rt(x, -x);
    ASSERT_EQ(a, b) << i;
  }
}

TEST(DelayLine, ClearGivesBackTheLineAsBuilt) {
  dsp::DelayLine line(10), fresh(10);
  // 17 pushes into 12 places leave the line full of old values and the write position away from
  // the start.
  for (int i = 1; i <= 17; ++i) line.push(static_cast<float>(i));
  line.clear();
  for (int i = 0; i < 30; ++i) {
    line.push(static_cast<float>(i) * 0.5f);
    fresh.push(static_cast<float>(i) * 0.5f);
    // During the first pushes a delay of 10 reaches back to before the clear, where old values
    // would show up in place of zeros.
    for (float d : {0.0f, 3.5f, 10.0f}) ASSERT_EQ(line.read(d), fresh.read(d)) << i << " " << d;
  }
}

namespace {

// Comparing bytes tells -0.0 from 0.0, which == does not. The check for empty runs comes first
// because data() may then be null, which memcmp must not be given.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

// Every NaN and infinity at every place of runs that end inside and past the vector steps: found
// by all_finite, made 0 by make_finite_rt, and every other value left to the bit.
TEST(FiniteSamples, FindAndZeroEveryNaNAndInfinity) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::signaling_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  // Values a careless test would catch or alter: both zeros, the smallest subnormals, which
  // flushing to zero would wipe out, and the largest finite values, right next to infinity.
  const float good[] = {0.0f, -0.0f, 1e-45f, -1e-45f, std::numeric_limits<float>::max(),
                        -std::numeric_limits<float>::max(), 0.5f, -3.0f};
  for (std::size_t n = 0; n <= 19; ++n) {
    std::vector<float> run(n);
    for (std::size_t i = 0; i < n; ++i) run[i] = good[i % std::size(good)];
    const std::vector<float> clean = run;
    // At n = 0 the run is empty and counts as finite.
    EXPECT_TRUE(dsp::all_finite(run)) << n;
    EXPECT_TRUE(dsp::all_finite(run, run)) << n;
    EXPECT_TRUE(dsp::make_finite_rt(run)) << n;
    EXPECT_TRUE(same_bits(run, clean)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (float b : bad) {
        // Restored each time, because make_finite_rt below changes the run in place.
        run = clean;
        run[at] = b;
        EXPECT_FALSE(dsp::all_finite(run)) << n << " " << at << " " << b;
        // Either of two runs, of this length or one longer.
        std::vector<float> longer = clean;
        longer.push_back(0.25f);
        EXPECT_FALSE(dsp::all_finite(run, clean)) << n << " " << at;
        EXPECT_FALSE(dsp::all_finite(longer, run)) << n << " " << at;
        EXPECT_FALSE(dsp::all_finite(run, longer)) << n << " " << at;
        // The bad value now sits past the end of the shorter run, so a check that stopped at the
        // common length would miss it.
        longer.back() = b;
        EXPECT_FALSE(dsp::all_finite(clean, longer)) << n << " " << at;
        {
          test_support::AllocGuard no_allocation;
          // The return value tells whether the run was finite before the call, so it is false
          // although the run is finite afterwards.
          EXPECT_FALSE(dsp::make_finite_rt(run)) << n << " " << at;
        }
        std::vector<float> expected = clean;
        expected[at] = 0.0f;
        EXPECT_TRUE(same_bits(run, expected)) << n << " " << at << " " << b;
      }
    }
  }
}

TEST(FiniteSamples, LevelsThatAreNotFiniteCountAsSilence) {
  const float inf = std::numeric_limits<float>::infinity();
  // Large finite levels pass unchanged, 3e38 included: there is no upper limit. Negative ones
  // become 0 like those that are not finite.
  const std::pair<float, float> levels[] = {{0.5f, 0.5f}, {3e38f, 3e38f}, {0.0f, 0.0f}, {-1.0f, 0.0f},
                                            {inf, 0.0f},  {-inf, 0.0f},   {std::nanf(""), 0.0f}};
  for (const auto& [given, applied] : levels) EXPECT_EQ(dsp::audible_level(given), applied) << given;
}

TEST(MonoPan, IsEqualPower) {
  const float quarter = std::cos(static_cast<float>(pi / 4));
  struct Case {
    float pan, left, right;
  };
  // Positions beyond -1 and 1 act as the ends. In the centre both sides get cos(pi/4), about
  // 0.707, not 0.5.
  const Case cases[] = {{-1, 1, 0}, {-7, 1, 0}, {0, quarter, quarter}, {1, 0, 1}, {3, 0, 1}};
  for (const Case& c : cases) {
    const auto [l, r] = dsp::mono_pan(1.0f, 1.0f, c.pan);
    EXPECT_NEAR(l, c.left, 1e-6) << c.pan;
    EXPECT_NEAR(r, c.right, 1e-6) << c.pan;
  }
  // 0.125 is exact in binary, so the loop lands on 1.0 and includes the right end. The squares of
  // the two gains add up to 1, so an input of 0.5 keeps 0.5² = 0.25 at all 17 positions.
  for (float pan = -1.0f; pan <= 1.0f; pan += 0.125f) {
    const auto [l, r] = dsp::mono_pan(0.5f, 0.5f, pan);
    EXPECT_NEAR(l * l + r * r, 0.25f, 1e-6) << pan;
  }
  // With different inputs each side keeps its own value and sign: the gains scale the channels and
  // do not mix them.
  const auto [l, r] = dsp::mono_pan(0.2f, -0.4f, 0.0f);
  EXPECT_FLOAT_EQ(l, 0.2f * quarter);
  EXPECT_FLOAT_EQ(r, -0.4f * quarter);
}

TEST(WithFftPlanner, RunsTheBodyUnderTheLockAndReturnsItsValue) {
  EXPECT_EQ(dsp::with_fft_planner([] { return 42; }), 42);
  // The lock is free again afterwards.
  EXPECT_TRUE(dsp::fft_planner_lock().try_lock().has_value());
}
