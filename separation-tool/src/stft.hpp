// stft: the centred short-time Fourier transform of the separation models, with a periodic Hann
// window, its overlap-add inverse, and the reflect padding that both the transform and the models
// use. Bins are unnormalised FFTW transforms, scaled by 1/sqrt(n_fft) both ways when `normalized`.
//
// Threads: a `Stft` is made on one thread (its FFTW plans are made under the process's one planner
// lock) and is then immutable: `forward` and `inverse` may run on any threads at once, each call
// with buffers of its own. Every call allocates; none fails, as long as its caller keeps the
// preconditions written below.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace orvalune_ml::stft {

// `frames` x `bins` complex values, frame-major: the bins of frame 0 from bin 0 upward, then frame 1.
struct Spectrogram {
  std::vector<std::complex<float>> data;
  std::size_t bins = 0;
  std::size_t frames = 0;
};

class Stft {
public:
  // `n_fft` even and above 0, `hop` above 0. Plans and window are made once here; throws
  // std::bad_alloc only when FFTW cannot make its plans.
  Stft(std::size_t n_fft, std::size_t hop, bool normalized);
  Stft(Stft&&) noexcept;
  Stft& operator=(Stft&&) noexcept;
  ~Stft();

  std::size_t n_fft() const noexcept { return n_fft_; }
  std::size_t hop() const noexcept { return hop_; }
  std::size_t bins() const noexcept { return n_fft_ / 2 + 1; }
  bool normalized() const noexcept { return normalized_; }
  std::span<const float> window() const noexcept { return window_; }

  // len / hop + 1 frames, frame f centred on input sample f x hop (the signal reflect-padded by
  // n_fft / 2 on each side).
  // `samples` must not be empty.
  Spectrogram forward(std::span<const float> samples) const;

  // Exactly `length` samples by weighted overlap-add; positions that no frame covers, or whose summed
  // squared window is at most 1e-11, are 0. The imaginary parts of bin 0 and of the last bin are
  // ignored. `spectrogram.bins` must equal `bins()` and `data` hold at least frames x bins values.
  std::vector<float> inverse(const Spectrogram& spectrogram, std::size_t length) const;

private:
  struct Plans;
  std::size_t n_fft_;
  std::size_t hop_;
  bool normalized_;
  std::vector<float> window_;
  std::unique_ptr<Plans> plans_;
};

// The samples with `left` values before and `right` after, filled by reflection about the edge
// samples (which are not repeated) and continued periodically when longer than the signal; a single
// sample is repeated. `samples` must not be empty.
std::vector<float> reflect_pad(std::span<const float> samples, std::size_t left, std::size_t right);

}  // namespace orvalune_ml::stft
