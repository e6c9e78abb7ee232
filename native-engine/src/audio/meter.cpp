/*
 * Measures the finished output on the audio thread and turns it into levels on another. The two
 * sides meet in a pair of atomic peak cells and a single-producer ring of mono samples, so the
 * audio side never waits for the reader. Each look empties both, slides the new samples into a
 * kept window and passes that window to the spectrum, which weights it, transforms it and folds
 * the result into logarithmic bands. Where a lock or the transform fails, the reader still gets a
 * full set of bands, at worst all zero.
 */
#include "audio/meter.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "dsp/dsp.hpp"
#include "base/numeric.hpp"

namespace native_engine::meter {
namespace {

// At 48 kHz this is about 170 ms of sound; with no look for longer than that, pushes fail until
// the next one drains the ring.
constexpr std::size_t ring_capacity = 8192;
constexpr std::size_t window_size = 2048;

// Raises a float cell to at least `value`; the bit patterns of non-negative floats order like
// the floats themselves.
void raise(std::atomic<std::uint32_t>& cell, float value) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  auto seen = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once the cell holds this value or a larger
  // one. If look resets the cell in between, the retry compares with 0 and the peak counts towards
  // the next look.
  while (seen < bits && !cell.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// NaN counts as silence, which keeps the peaks within the non-negative numbers that raise can
// order by their bits.
float magnitude(float sample) noexcept { return std::isnan(sample) ? 0.0f : std::fabs(sample); }

// The forward complex transform of `data` in place; false when FFTW cannot plan it.
bool transform(std::vector<std::complex<float>>& data) {
  auto* cells = reinterpret_cast<fftwf_complex*>(data.data());
  const int size = static_cast<int>(data.size());
  fftwf_plan plan = nullptr;
  try {
    // FFTW_ESTIMATE leaves the arrays alone while planning.
    plan = dsp::with_fft_planner([&] { return fftwf_plan_dft_1d(size, cells, cells, FFTW_FORWARD, FFTW_ESTIMATE); });
  } catch (const std::runtime_error&) {
    return false;
  }
  if (!plan) return false;
  // Execution needs no planner guard: FFTW lets plans run on several threads at once, while making
  // and destroying them must be serialized.
  fftwf_execute(plan);
  try {
    dsp::with_fft_planner([&] { fftwf_destroy_plan(plan); });
  } catch (const std::runtime_error&) {
    // The planner is out of use for good; the plan stays allocated.
  }
  return true;
}

}  // namespace

MeterTap::MeterTap(std::shared_ptr<PeakCells> peaks, RingProducer<float> ring)
    : peaks_(std::move(peaks)), ring_(std::move(ring)) {}

void MeterTap::record(std::span<const float> out, std::size_t channels) noexcept {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  float peak_left = 0, peak_right = 0;
  // An incomplete frame at the end is ignored. Mono input sets both peaks alike, and channels
  // beyond the second are not measured.
  for (std::size_t frame = 0; frame + c <= out.size(); frame += c) {
    const float left = out[frame];
    const float right = c >= 2 ? out[frame + 1] : left;
    ring_.try_push((left + right) * 0.5f);
    peak_left = std::max(peak_left, magnitude(left));
    peak_right = std::max(peak_right, magnitude(right));
  }
  raise(peaks_->left, peak_left);
  raise(peaks_->right, peak_right);
}

OutputMeter::OutputMeter(std::shared_ptr<PeakCells> peaks, RingConsumer<float> ring)
    : peaks_(std::move(peaks)), ring_(std::move(ring)), window_(window_size, 0.0f) {}

Levels OutputMeter::look(std::uint32_t rate, std::size_t bins) {
  Levels levels;
  // Reading and resetting in one exchange loses no peak raised in between; the bits 0 are the
  // float 0.0.
  levels.peak_left = std::bit_cast<float>(peaks_->left.exchange(0));
  levels.peak_right = std::bit_cast<float>(peaks_->right.exchange(0));
  auto window = window_.lock();
  if (!window) {
    levels.bands.assign(bins, 0.0f);
    return levels;
  }
  auto& samples = **window;
  if (auto ring = ring_.lock()) {
    std::vector<float> taken;
    taken.reserve((*ring)->size());
    while (auto sample = (*ring)->try_pop()) taken.push_back(*sample);
    const std::size_t n = std::min(taken.size(), window_size);
    // With 480 new samples the oldest 480 drop out, 1568 move to the front and the new ones fill
    // the end. With 2048 or more the shift does nothing and the copy replaces the whole window.
    std::shift_left(samples.begin(), samples.end(), static_cast<std::ptrdiff_t>(n));
    std::copy(taken.end() - static_cast<std::ptrdiff_t>(n), taken.end(), samples.end() - static_cast<std::ptrdiff_t>(n));
  }
  levels.bands = spectrum(samples, rate == 0 ? 1 : rate, bins);
  return levels;
}

std::pair<MeterTap, std::shared_ptr<OutputMeter>> meter() {
  auto peaks = std::make_shared<PeakCells>();
  auto [producer, consumer] = make_ring<float>(ring_capacity);
  return {MeterTap(peaks, std::move(producer)), std::make_shared<OutputMeter>(peaks, std::move(consumer))};
}

std::vector<float> spectrum(std::span<const float> samples, std::uint32_t rate, std::size_t bins) {
  std::vector<float> values(bins, 0.0f);
  const std::size_t n = samples.size();
  if (n == 0 || bins == 0) return values;

  std::vector<std::complex<float>> data(n);
  // The Hann curve reaches zero at both the first and the last sample; a single sample would make
  // the divisor 0, hence the 1.
  const double span = n > 1 ? static_cast<double>(n - 1) : 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / span);
    data[i] = {samples[i] * static_cast<float>(hann), 0.0f};
  }
  if (!transform(data)) return values;

  const float bin_width = static_cast<float>(rate) / static_cast<float>(n);
  const float lowest = 40.0f;
  const float highest = std::min(static_cast<float>(rate) * 0.5f, 16000.0f);
  const float ratio = highest / lowest;
  const std::size_t half = n / 2;
  // The window halves the sine's mean level, and half of what is left falls in the mirrored upper
  // half: 512 for 2048 samples.
  const float full_scale = static_cast<float>(n) * 0.25f;  // a Hann-windowed sine of amplitude 1
  for (std::size_t j = 0; j < bins; ++j) {
    const float f0 = lowest * std::pow(ratio, static_cast<float>(j) / static_cast<float>(bins));
    const float f1 = lowest * std::pow(ratio, static_cast<float>(j + 1) / static_cast<float>(bins));
    std::size_t a = numeric::saturate<std::uint32_t>(f0 / bin_width);
    std::size_t b = numeric::saturate<std::uint32_t>(f1 / bin_width);
    // Low bands can be narrower than one transform bin. With 32 bands at 48 kHz the second runs
    // from about 48 to 58 Hz, bins 2 to 2, and is widened to take bin 2; neighbours may then share
    // a bin.
    b = std::max(b, a + 1);
    // Real input mirrors the lower half in the upper, so nothing past the middle is read; a band
    // wholly beyond it stays 0.
    a = std::min(a, half);
    b = std::min(b, half);
    if (a == b) continue;
    float loudest = 0.0f;
    for (std::size_t k = a; k < b; ++k) {
      const float power = std::norm(data[k]);
      if (power > loudest) loudest = power;  // false for NaN
    }
    // The floor, -180 dB, keeps the logarithm away from zero; the next step then maps -90 dB to 0,
    // -45 dB to 0.5 and 0 dB to 1.
    const float level = 20.0f * std::log10(std::max(std::sqrt(loudest) / full_scale, 1e-9f));
    values[j] = std::clamp((level + 90.0f) / 90.0f, 0.0f, 1.0f);
  }
  return values;
}

}  // namespace native_engine::meter
