// Signal-processing blocks shared by the insert effects, the built-in synth and the player: filter
// kinds and second-order filter coefficients, a fractional delay line, the synthetic stereo reverb
// impulse with its loudness normalisation, a uniformly partitioned FFT convolver, equal-power
// panning, and the call that keeps the process out of power throttling.
//
// Threads: everything marked audio thread runs there without allocating, freeing or locking.
// `reverb_impulse`, the `DelayLine` and `Convolver` constructors and `with_fft_planner` run on the
// control side and allocate; a block made there is handed to the audio thread whole.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <numbers>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"

namespace native_engine::dsp {

// A filter's shape; none marks "not a filter" (an unused or unknown equaliser band).
enum class FilterKind : std::uint8_t {
  lowpass = 0,
  highpass = 1,
  bandpass = 2,
  lowshelf = 3,
  highshelf = 4,
  peaking = 5,
  notch = 6,
  allpass = 7,
  none = 8,
};

// The kind named exactly by the text ("lowpass" ... "allpass"); any other text, other case
// included, gives none. Any thread; no allocation.
FilterKind parse_filter_kind(std::string_view text) noexcept;

// Second-order section coefficients, already divided by a0. The defaults pass audio unchanged.
struct BiquadCoefficients {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// One channel's state of a second-order section (transposed direct form II).
struct BiquadState {
  float z1 = 0.0f, z2 = 0.0f;

  // One sample through the section. Audio thread; constant time.
  float step_rt(const BiquadCoefficients& c, float x) noexcept {
    const float y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
  }
};

// A one-pole glide toward a target, stepped once per sample or frame:
// current = (current − target) × coefficient + target.
struct Smoother {
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 0.0f;

  // exp(−1 / (rate × seconds)): the coefficient for a time constant at a sample rate.
  static float coefficient_for(double seconds, std::uint32_t rate) noexcept;

  // Moves one step and answers the new value. Audio thread.
  float step_rt() noexcept {
    const float next = (current - target) * coefficient + target;
    // A settled smoother is not stored again, so that the next sample does not wait for this
    // step: the branch is predicted, and the loops run without a chain through it.
    if (next != current) current = next;
    return current;
  }

  // Whether a step leaves the value as it is. Then every later step does too, until the target
  // changes: the one value stands for every sample of a block, as stepping would give it.
  bool settled() const noexcept { return (current - target) * coefficient + target == current; }
};

// The audio-EQ-cookbook section for a kind (never none). The frequency is clamped to
// [1, 0.4995 × rate]; q is a linear quality for bandpass, notch, allpass and peaking, a resonance
// in dB for lowpass and highpass (0 dB is Q = 1), and unused by the shelves (slope 1). The gain,
// the resonance and the quality are held within 120 dB of unity (a quality in [0.0001, 10^6]),
// where the coefficients and a section's state stay finite; NaN takes the low end of each range.
// Needs a rate of at least 2.002 Hz. Any thread; no allocation.
BiquadCoefficients biquad_coefficients(FilterKind kind, float frequency, float q, float gain_db,
                                       float sample_rate) noexcept;

// A delay line read at fractional delays with linear interpolation. Built on the control side
// (allocates once); read and push run on the audio thread in constant time.
class DelayLine {
public:
  // Room for `capacity` samples (at least 4), all 0.
  explicit DelayLine(std::size_t capacity);

  // The content d samples before the newest sample; d is clamped to [0, length − 2] (NaN reads the
  // newest sample). read(0) is the newest sample.
  float read(float d) const noexcept {
    const float limit = static_cast<float>(buffer_.size() - 2);
    const float x = d > 0.0f ? (d < limit ? d : limit) : 0.0f;
    const auto i = static_cast<std::size_t>(x);
    const std::size_t n = buffer_.size();
    // position_ < n and i <= n - 2, so one subtraction of n wraps the newer index and at most one
    // more the older one: no division per read.
    std::size_t newer = position_ + n - i;
    if (newer >= n) newer -= n;
    const std::size_t older = newer == 0 ? n - 1 : newer - 1;
    const float a = buffer_[newer];
    const float b = buffer_[older];
    return a + (b - a) * (x - static_cast<float>(i));
  }

  // Every sample 0 and the position back at the start, as built. Audio thread; time in
  // proportion to the length.
  void clear() noexcept;

  // Appends v as the newest sample.
  void push(float v) noexcept {
    position_ = position_ + 1 == buffer_.size() ? 0 : position_ + 1;
    buffer_[position_] = v;
  }

  // Appends the samples in order, the last one newest: the same as pushing them one by one, in
  // block copies. Audio thread; time in proportion to the count.
  void push(std::span<const float> samples) noexcept;

  // out[j] = read(d − j) for j < out.size(), the samples d, d − 1, ... before the newest one,
  // for a delay whose every read is in range: out.size() − 1 <= d <= length − 2. The fraction of d
  // is the same for every read, so each sample equals its read's to the bit. Audio thread.
  void read_run(float d, std::span<float> out) const noexcept;

  // out[j] = what read(delays[j]) gives after j more pushes, for the next out.size() pushes read
  // one by one between them, each before its push: true when every such read lies before the
  // first of those pushes (j <= delays[j] <= length − 2), which makes them the same to the bit.
  // False, with out untouched, otherwise. Audio thread; no allocation.
  bool read_ahead(std::span<const float> delays, std::span<float> out) const noexcept;

  // The buffer's length: max(capacity, 4) + 2.
  std::size_t length() const noexcept { return buffer_.size(); }

private:
  std::vector<float> buffer_;
  std::size_t position_ = 0;  // index of the newest sample
};

// Two channels of an impulse response, of equal length.
struct StereoImpulse {
  std::vector<float> left;
  std::vector<float> right;
};

// The synthetic reverb impulse: pre-delay zeros, then low-passed noise under a decaying envelope,
// always the same for the same arguments. At least one sample per channel. Control side;
// allocates (length = round(pre-delay) + round(decay) samples).
StereoImpulse reverb_impulse(float decay_seconds, float pre_delay_ms, float damping,
                             unsigned sample_rate);

// The gain that brings an impulse's loudness to the engine's reverb level at this rate. Any
// thread; no allocation.
float convolver_normalisation(const StereoImpulse& impulse, unsigned sample_rate) noexcept;

// A stereo convolver with uniform partitions of 256 samples (overlap-save over 512-point
// transforms). Its output lags its input by one block, 256 samples. The work of the older
// partitions is spread over the samples of a block, so no sample carries the whole tail.
//
// Built on the control side (plans and allocates everything it will use); after that only the
// audio thread touches it, and nothing there allocates, frees or locks. Not copyable: the audio
// thread may point at it.
class Convolver {
public:
  static constexpr std::size_t block = 256;
  static constexpr std::size_t fft_size = 2 * block;

  // The impulse times the gain becomes the convolver's response. Throws std::bad_alloc when the
  // memory is not there.
  Convolver(const StereoImpulse& impulse, float gain);
  ~Convolver();
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;

  // One input pair in, one output pair out (the convolved input of one block ago). Audio thread.
  std::pair<float, float> step_rt(float left, float right) noexcept;

  // Completes a block: transforms the input window, multiplies it with the first partition, adds
  // the older partitions and transforms back. Audio thread; called by step_rt every 256 samples.
  void run_block() noexcept;

  // Adds up to `count` of the older partitions still due into the accumulators. Audio thread.
  void accumulate_older(std::size_t count) noexcept;

  // P: the number of partitions of 256 samples.
  std::size_t partitions() const noexcept { return partitions_; }

  // Back to its state as built: input, spectra, accumulators and output all 0 (the response
  // stays). Audio thread; no allocation, time in proportion to P.
  void clear() noexcept;

private:
  struct FreeFloats {
    void operator()(float* p) const noexcept { std::free(p); }
  };
  using Floats = std::unique_ptr<float[], FreeFloats>;
  static Floats make_floats(std::size_t count);

  struct Channel {
    Floats partition_spectra;  // P spectra (re block, then im block)
    Floats history;            // P input spectra, the frequency-domain delay line
    Floats window;             // 512 samples: previous block, then the block being filled
    Floats output;             // 256 samples of the last completed block
    Floats accumulator;        // re block, then im block
  };

  std::size_t partitions_;
  Channel channels_[2];
  // Transform inputs and outputs, each its own aligned array as the shared FFT plans expect.
  Floats spectrum_re_, spectrum_im_;  // the current block's transform
  Floats product_re_, product_im_;    // the product spectrum before the inverse transform
  Floats time_;                       // the inverse transform's output
  std::size_t position_ = 0;      // history slot of the newest input spectrum
  std::size_t next_older_ = 1;    // next older partition still to add
  std::size_t sample_index_ = 0;  // position inside the block being filled
  std::size_t older_per_sample_;  // ⌈(P − 1) / 255⌉
};

// ---- finite samples and levels ----

// Whether every sample of the run is finite (neither NaN nor an infinity): one pass without a
// branch per sample. Any thread; no allocation.
bool all_finite(std::span<const float> samples) noexcept;
// Whether every sample of both runs is finite: the two channels of a block in one pass.
bool all_finite(std::span<const float> left, std::span<const float> right) noexcept;

// Every sample of the run that is not finite becomes 0: where audio from outside the engine's own
// processing enters (decoded clips, plug-in outputs, the live and monitor blocks), so that a NaN or
// an infinity never reaches a filter's state, a smoother or the output. One check of the run;
// only a run that holds such a sample is walked again. True when the run was finite already.
// Audio thread; no allocation.
bool make_finite_rt(std::span<float> samples) noexcept;

// A gain or level as it is applied: the value when it is finite and above 0, else 0 (the
// infinities count as silence, as NaN does). Any thread.
inline float audible_level(float level) noexcept {
  return level > 0.0f && level <= std::numeric_limits<float>::max() ? level : 0.0f;
}

// Equal-power panning: pan −1 fully left, +1 fully right, 0 both at cos(π/4); pan is clamped to
// [−1, 1]. Audio thread; constant time.
inline std::pair<float, float> mono_pan(float left, float right, float pan) noexcept {
  const float p = pan > -1.0f ? (pan < 1.0f ? pan : 1.0f) : -1.0f;
  const float theta = (p + 1.0f) * (std::numbers::pi_v<float> / 4.0f);
  return {left * std::cos(theta), right * std::sin(theta)};
}

// Keeps the process out of the system's power throttling. Called once at engine start. This
// system has no such throttling, so there is nothing to switch off.
void keep_full_speed() noexcept;

// FFTW's planner is not thread-safe: every module makes and destroys its FFTW plans inside this
// call, on the control side. Throws std::runtime_error when an earlier planner call broke the lock.
template <class Body>
decltype(auto) with_fft_planner(Body&& body);

// ---- implementation ----

struct FftPlannerTurn {};
Guarded<FftPlannerTurn>& fft_planner_lock() noexcept;

template <class Body>
decltype(auto) with_fft_planner(Body&& body) {
  auto turn = fft_planner_lock().lock();
  if (!turn) throw std::runtime_error("The FFT planner failed earlier");
  return std::forward<Body>(body)();
}

}  // namespace native_engine::dsp
