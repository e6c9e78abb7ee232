#include "stft.hpp"

#include <fftw3.h>

#include <cassert>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>

namespace orvalune_ml::stft {

namespace {

// FFTW's planner keeps global state and is not thread-safe: every plan is made and destroyed under
// this lock. Executing a finished plan on fresh arrays is thread-safe and needs no lock.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

// A buffer from FFTW's allocator, aligned as the plans expect for their SIMD code paths.
template <class T>
struct FftwBuffer {
  explicit FftwBuffer(std::size_t count) : data(static_cast<T*>(fftwf_malloc(sizeof(T) * count))) {
    if (!data) throw std::bad_alloc();
  }
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;
  ~FftwBuffer() { fftwf_free(data); }
  T* data;
};

// Where padded position i (relative to the first sample, so possibly negative) reads in a signal
// of n samples: reflected about both edges without repeating them, periodically beyond.
std::size_t reflect_index(std::ptrdiff_t i, std::size_t n) noexcept {
  if (n == 1) return 0;
  const auto period = static_cast<std::ptrdiff_t>(2 * n - 2);
  auto f = i % period;
  if (f < 0) f += period;
  const auto u = static_cast<std::size_t>(f);
  return u < n ? u : static_cast<std::size_t>(period) - u;
}

std::vector<float> periodic_hann(std::size_t n) {
  std::vector<float> window(n);
  for (std::size_t i = 0; i < n; ++i)
    window[i] = 0.5f - 0.5f * std::cos((static_cast<float>(i) * 6.2831855f) / static_cast<float>(n));
  return window;
}

}  // namespace

struct Stft::Plans {
  fftwf_plan forward = nullptr;  // n_fft real samples -> n_fft / 2 + 1 bins
  fftwf_plan inverse = nullptr;  // n_fft / 2 + 1 bins -> n_fft real samples, unnormalised

  explicit Plans(std::size_t n_fft) {
    FftwBuffer<float> time(n_fft);
    FftwBuffer<fftwf_complex> spectrum(n_fft / 2 + 1);
    const int n = static_cast<int>(n_fft);
    // Estimated rather than measured plans: the same plan, and so the same rounding, on every run.
    std::lock_guard turn(planner_lock());
    forward = fftwf_plan_dft_r2c_1d(n, time.data, spectrum.data, FFTW_ESTIMATE);
    inverse = fftwf_plan_dft_c2r_1d(n, spectrum.data, time.data, FFTW_ESTIMATE);
    if (!forward || !inverse) {
      destroy();
      throw std::bad_alloc();
    }
  }
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;
  ~Plans() {
    std::lock_guard turn(planner_lock());
    destroy();
  }

private:
  void destroy() noexcept {
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
    forward = inverse = nullptr;
  }
};

Stft::Stft(std::size_t n_fft, std::size_t hop, bool normalized)
    : n_fft_(n_fft), hop_(hop), normalized_(normalized), window_(periodic_hann(n_fft)),
      plans_(std::make_unique<Plans>(n_fft)) {
  assert(n_fft > 0 && n_fft % 2 == 0 && hop > 0);
}

Stft::Stft(Stft&&) noexcept = default;
Stft& Stft::operator=(Stft&&) noexcept = default;
Stft::~Stft() = default;

Spectrogram Stft::forward(std::span<const float> samples) const {
  assert(!samples.empty());
  const auto len = samples.size();
  const auto centre = static_cast<std::ptrdiff_t>(n_fft_ / 2);
  Spectrogram out;
  out.bins = bins();
  out.frames = len / hop_ + 1;
  out.data.reserve(out.frames * out.bins);
  const float scale = normalized_ ? 1.0f / std::sqrt(static_cast<float>(n_fft_)) : 1.0f;

  FftwBuffer<float> time(n_fft_);
  FftwBuffer<fftwf_complex> spectrum(out.bins);
  for (std::size_t f = 0; f < out.frames; ++f) {
    // The padded signal is never built: positions outside the samples read their reflection.
    const auto first = static_cast<std::ptrdiff_t>(f * hop_) - centre;
    for (std::size_t i = 0; i < n_fft_; ++i) {
      const auto at = first + static_cast<std::ptrdiff_t>(i);
      const auto index = at >= 0 && static_cast<std::size_t>(at) < len ? static_cast<std::size_t>(at) : reflect_index(at, len);
      time.data[i] = samples[index] * window_[i];
    }
    fftwf_execute_dft_r2c(plans_->forward, time.data, spectrum.data);
    for (std::size_t k = 0; k < out.bins; ++k) out.data.emplace_back(spectrum.data[k][0] * scale, spectrum.data[k][1] * scale);
  }
  return out;
}

std::vector<float> Stft::inverse(const Spectrogram& spectrogram, std::size_t length) const {
  assert(spectrogram.bins == bins() && spectrogram.data.size() >= spectrogram.frames * spectrogram.bins);
  std::vector<float> out(length, 0.0f);
  if (spectrogram.frames == 0) return out;
  const auto total = (spectrogram.frames - 1) * hop_ + n_fft_;
  std::vector<float> signal(total, 0.0f);
  std::vector<float> weight(total, 0.0f);  // the summed squared window at each position
  const float factor = (normalized_ ? std::sqrt(static_cast<float>(n_fft_)) : 1.0f) / static_cast<float>(n_fft_);
  const auto last = bins() - 1;

  FftwBuffer<fftwf_complex> spectrum(spectrogram.bins);
  FftwBuffer<float> time(n_fft_);
  for (std::size_t f = 0; f < spectrogram.frames; ++f) {
    const auto* frame = spectrogram.data.data() + f * spectrogram.bins;
    for (std::size_t k = 0; k < spectrogram.bins; ++k) {
      spectrum.data[k][0] = frame[k].real();
      spectrum.data[k][1] = frame[k].imag();
    }
    // A real signal has no imaginary part at 0 Hz and at the Nyquist frequency.
    spectrum.data[0][1] = 0.0f;
    spectrum.data[last][1] = 0.0f;
    fftwf_execute_dft_c2r(plans_->inverse, spectrum.data, time.data);
    const auto offset = f * hop_;
    for (std::size_t i = 0; i < n_fft_; ++i) {
      signal[offset + i] += time.data[i] * factor * window_[i];
      weight[offset + i] += window_[i] * window_[i];
    }
  }

  const auto centre = n_fft_ / 2;
  for (std::size_t i = 0; i < length; ++i) {
    const auto k = i + centre;
    if (k < total && weight[k] > 1e-11f) out[i] = signal[k] / weight[k];
  }
  return out;
}

std::vector<float> reflect_pad(std::span<const float> samples, std::size_t left, std::size_t right) {
  assert(!samples.empty());
  std::vector<float> out(left + samples.size() + right);
  const auto start = static_cast<std::ptrdiff_t>(left);
  for (std::size_t j = 0; j < out.size(); ++j)
    out[j] = samples[reflect_index(static_cast<std::ptrdiff_t>(j) - start, samples.size())];
  return out;
}

}  // namespace orvalune_ml::stft
