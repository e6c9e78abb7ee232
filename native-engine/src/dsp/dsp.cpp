#include "dsp/dsp.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <numbers>

#include "dsp/dsp_sizes.hpp"
#include "dsp/fast_math.hpp"

namespace native_engine::dsp {

namespace {

constexpr std::size_t bins = Convolver::fft_size / 2 + 1;  // a real transform's distinct bins
// Spectra are stored padded to a multiple of eight floats so that the multiply-add loops run whole
// vectors; the padding bins stay 0.
constexpr std::size_t stride = (bins + 7) / 8 * 8;
constexpr std::size_t alignment = 64;

// Zeroed floats on a 64-byte boundary, or null; released with std::free.
float* aligned_floats(std::size_t count) noexcept {
  const std::size_t bytes = (count * sizeof(float) + alignment - 1) / alignment * alignment;
  auto* block = static_cast<float*>(std::aligned_alloc(alignment, bytes));
  if (block) std::memset(block, 0, bytes);
  return block;
}

// The 512-point real-input transform pair, planned once for the process. FFTW lets one plan run
// on other arrays of the same alignment, and running a plan is thread-safe; only planning is not.
struct FftPlans {
  fftwf_plan forward;  // 512 real samples -> 257 bins, split re / im
  fftwf_plan inverse;  // 257 bins, split re / im -> 512 real samples, unnormalised
};

const FftPlans& fft_plans() {
  static const FftPlans plans = [] {
    return with_fft_planner([] {
      // Planning arrays of the same alignment as the convolvers' own; FFTW_ESTIMATE never touches
      // them and picks the same plan on every run, so renders repeat exactly.
      auto* time = aligned_floats(Convolver::fft_size);
      auto* re = aligned_floats(stride);
      auto* im = aligned_floats(stride);
      if (!time || !re || !im) {
        std::free(time), std::free(re), std::free(im);
        throw std::bad_alloc();
      }
      fftwf_iodim dim{static_cast<int>(Convolver::fft_size), 1, 1};
      FftPlans made{
          fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, time, re, im, FFTW_ESTIMATE),
          fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, re, im, time, FFTW_ESTIMATE),
      };
      std::free(time), std::free(re), std::free(im);
      if (!made.forward || !made.inverse) throw std::runtime_error("FFTW could not plan a 512-point transform");
      return made;
    });
  }();
  return plans;
}

// acc += x × h, element by element over complex values held as split re / im arrays. This loop
// is the convolver's whole tail cost. An AVX2 copy is chosen at load time where the processor has
// it; without contraction each element is computed exactly as in the baseline copy, so both give
// the same samples.
__attribute__((target_clones("avx2", "default"))) void multiply_add(float* __restrict acc_re, float* __restrict acc_im, const float* __restrict x_re,
                  const float* __restrict x_im, const float* __restrict h_re,
                  const float* __restrict h_im) noexcept {
  for (std::size_t k = 0; k < stride; ++k) {
    acc_re[k] += x_re[k] * h_re[k] - x_im[k] * h_im[k];
    acc_im[k] += x_re[k] * h_im[k] + x_im[k] * h_re[k];
  }
}

float clamp_unit(float v) noexcept { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Clamped to [lo, hi]; NaN gives lo.
double held(double v, double lo, double hi) noexcept { return v > lo ? (v < hi ? v : hi) : lo; }

// A section's gain, resonance and quality stay within this of unity (a factor of 10^6).
constexpr double level_limit_db = 120.0;
constexpr double quality_limit = 1e6;

// Eight floats a step, their bits OR-ed lane by lane; an AVX2 copy where the processor has it. An
// exponent of all ones (NaN or an infinity) plus one more unit of exponent carries into the sign
// bit, and no finite exponent does.
__attribute__((target_clones("avx2", "default"))) bool all_finite_run(const float* samples,
                                                                       std::size_t n) noexcept {
  using UInts8 = std::uint32_t __attribute__((vector_size(32)));
  constexpr std::uint32_t exponent = 0x7F800000u, one_more = 0x00800000u;
  UInts8 seen{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    UInts8 bits;
    std::memcpy(&bits, samples + i, sizeof bits);
    seen |= (bits & exponent) + one_more;
  }
  std::uint32_t any = 0;
  for (std::size_t k = 0; k < 8; ++k) any |= seen[k];
  for (; i < n; ++i) any |= (std::bit_cast<std::uint32_t>(samples[i]) & exponent) + one_more;
  return (any & 0x80000000u) == 0;
}

// The same over two runs of n at once: one loop, two independent loads a step.
__attribute__((target_clones("avx2", "default"))) bool all_finite_pair_run(const float* a, const float* b,
                                                                            std::size_t n) noexcept {
  using UInts8 = std::uint32_t __attribute__((vector_size(32)));
  constexpr std::uint32_t exponent = 0x7F800000u, one_more = 0x00800000u;
  UInts8 seen{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    UInts8 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    seen |= ((x & exponent) + one_more) | ((y & exponent) + one_more);
  }
  std::uint32_t any = 0;
  for (std::size_t k = 0; k < 8; ++k) any |= seen[k];
  for (; i < n; ++i)
    any |= ((std::bit_cast<std::uint32_t>(a[i]) & exponent) + one_more) |
           ((std::bit_cast<std::uint32_t>(b[i]) & exponent) + one_more);
  return (any & 0x80000000u) == 0;
}

// A count of samples from a time; negative and NaN times give 0.
std::size_t samples_of(double seconds, unsigned sample_rate) {
  const double n = std::round(seconds * sample_rate);
  return n > 0.0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

FilterKind parse_filter_kind(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 8> names = {
      "lowpass", "highpass", "bandpass", "lowshelf", "highshelf", "peaking", "notch", "allpass"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<FilterKind>(i);
  return FilterKind::none;
}

BiquadCoefficients biquad_coefficients(FilterKind kind, float frequency, float q, float gain_db,
                                       float sample_rate) noexcept {
  const double sr = sample_rate;
  const double nyquist = 0.5 * sr * 0.999;
  const double f = held(frequency, 1.0, nyquist);
  const double w = 2.0 * std::numbers::pi * f / sr;
  const double c = std::cos(w), s = std::sin(w);
  const double a = std::pow(10.0, held(gain_db, -level_limit_db, level_limit_db) / 40.0);
  const double alpha_q = s / (2.0 * held(q, 0.0001, quality_limit));
  const double alpha_r = s / (2.0 * std::pow(10.0, held(q, -level_limit_db, level_limit_db) / 20.0));
  const double alpha_s = s / std::numbers::sqrt2;
  const double root_a = std::sqrt(a);

  double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
  switch (kind) {
    case FilterKind::lowpass:
      b0 = (1 - c) / 2, b1 = 1 - c, b2 = (1 - c) / 2;
      a0 = 1 + alpha_r, a1 = -2 * c, a2 = 1 - alpha_r;
      break;
    case FilterKind::highpass:
      b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2;
      a0 = 1 + alpha_r, a1 = -2 * c, a2 = 1 - alpha_r;
      break;
    case FilterKind::bandpass:
      b0 = alpha_q, b1 = 0, b2 = -alpha_q;
      a0 = 1 + alpha_q, a1 = -2 * c, a2 = 1 - alpha_q;
      break;
    case FilterKind::lowshelf:
      b0 = a * ((a + 1) - (a - 1) * c + 2 * root_a * alpha_s);
      b1 = 2 * a * ((a - 1) - (a + 1) * c);
      b2 = a * ((a + 1) - (a - 1) * c - 2 * root_a * alpha_s);
      a0 = (a + 1) + (a - 1) * c + 2 * root_a * alpha_s;
      a1 = -2 * ((a - 1) + (a + 1) * c);
      a2 = (a + 1) + (a - 1) * c - 2 * root_a * alpha_s;
      break;
    case FilterKind::highshelf:
      b0 = a * ((a + 1) + (a - 1) * c + 2 * root_a * alpha_s);
      b1 = -2 * a * ((a - 1) + (a + 1) * c);
      b2 = a * ((a + 1) + (a - 1) * c - 2 * root_a * alpha_s);
      a0 = (a + 1) - (a - 1) * c + 2 * root_a * alpha_s;
      a1 = 2 * ((a - 1) - (a + 1) * c);
      a2 = (a + 1) - (a - 1) * c - 2 * root_a * alpha_s;
      break;
    case FilterKind::peaking:
      b0 = 1 + alpha_q * a, b1 = -2 * c, b2 = 1 - alpha_q * a;
      a0 = 1 + alpha_q / a, a1 = -2 * c, a2 = 1 - alpha_q / a;
      break;
    case FilterKind::notch:
      b0 = 1, b1 = -2 * c, b2 = 1;
      a0 = 1 + alpha_q, a1 = -2 * c, a2 = 1 - alpha_q;
      break;
    case FilterKind::allpass:
      b0 = 1 - alpha_q, b1 = -2 * c, b2 = 1 + alpha_q;
      a0 = 1 + alpha_q, a1 = -2 * c, a2 = 1 - alpha_q;
      break;
    case FilterKind::none:
      break;
  }
  return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
          static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}

float Smoother::coefficient_for(double seconds, std::uint32_t rate) noexcept {
  return static_cast<float>(std::exp(-1.0 / (static_cast<double>(rate) * seconds)));
}

DelayLine::DelayLine(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 4) + 2, 0.0f) {}

void DelayLine::clear() noexcept {
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
  position_ = 0;
}

void DelayLine::push(std::span<const float> samples) noexcept {
  const std::size_t n = buffer_.size();
  // Only the newest n samples can stay in the line.
  if (samples.size() > n) samples = samples.last(n);
  std::size_t next = position_ + 1 == n ? 0 : position_ + 1;
  while (!samples.empty()) {
    const std::size_t count = std::min(samples.size(), n - next);
    std::copy_n(samples.data(), count, buffer_.data() + next);
    samples = samples.subspan(count);
    position_ = next + count - 1;
    next = next + count == n ? 0 : next + count;
  }
}

void DelayLine::read_run(float d, std::span<float> out) const noexcept {
  const std::size_t n = buffer_.size();
  // d − j is exact for whole j up to d, so every read splits into the same fraction and a whole
  // delay one less than the read before it: one step forward in the buffer.
  const auto whole = static_cast<std::size_t>(d);
  const float fraction = d - static_cast<float>(whole);
  std::size_t newer = position_ + n - whole;
  if (newer >= n) newer -= n;
  const float* buffer = buffer_.data();
  std::size_t j = 0;
  while (j < out.size()) {
    if (newer == 0) {  // its older neighbour is the buffer's last sample
      out[j++] = buffer[0] + (buffer[n - 1] - buffer[0]) * fraction;
      newer = 1;
      continue;
    }
    // A stretch without a wrap, where the older neighbours lie just before: one plain loop.
    const std::size_t count = std::min(out.size() - j, n - newer);
    const float* a = buffer + newer;
    const float* b = a - 1;
    float* y = out.data() + j;
    for (std::size_t k = 0; k < count; ++k) y[k] = a[k] + (b[k] - a[k]) * fraction;
    j += count;
    newer = newer + count == n ? 0 : newer + count;
  }
}

bool DelayLine::read_ahead(std::span<const float> delays, std::span<float> out) const noexcept {
  // Delays are far below 2^31 samples, so whole parts convert through 32-bit integers (one
  // instruction each way; the values are the same as through size_t).
  const auto limit = static_cast<float>(buffer_.size() - 2);
  const std::size_t count = out.size();
  Ints4 inside = Ints4{} - 1;  // comparisons false for NaN clear it
  Floats4 index = {0.0f, 1.0f, 2.0f, 3.0f};
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4, index += 4.0f) {
    const Floats4 d = load4(&delays[j]);
    inside &= (d >= index) & (d <= limit);
  }
  bool before = !(inside[0] == 0 || inside[1] == 0 || inside[2] == 0 || inside[3] == 0);
  for (; j < count; ++j) before &= delays[j] >= static_cast<float>(j) && delays[j] <= limit;
  if (!before) return false;
  // After j pushes the newest sample is j places on, and a read d back from it is the read d − j
  // back from today's newest: d − j is exact, and so is its split into whole and fraction.
  const std::size_t n = buffer_.size();
  const float* buffer = buffer_.data();
  for (j = 0; j < count; ++j) {
    const float d = delays[j] > 0.0f ? delays[j] : 0.0f;  // as `read` has it, -0 too
    const float x = d - static_cast<float>(static_cast<std::int32_t>(j));
    const auto whole = static_cast<std::int32_t>(x);
    std::size_t newer = position_ + n - static_cast<std::size_t>(whole);
    if (newer >= n) newer -= n;
    const std::size_t older = newer == 0 ? n - 1 : newer - 1;
    const float a = buffer[newer];
    out[j] = a + (buffer[older] - a) * (x - static_cast<float>(whole));
  }
  return true;
}

std::size_t reverb_impulse_length(float decay_seconds, float pre_delay_ms, unsigned sample_rate) noexcept {
  return std::max<std::size_t>(samples_of(pre_delay_ms / 1000.0, sample_rate) + samples_of(decay_seconds, sample_rate), 1);
}

StereoImpulse reverb_impulse(float decay_seconds, float pre_delay_ms, float damping,
                             unsigned sample_rate) {
  const std::size_t pre = samples_of(pre_delay_ms / 1000.0, sample_rate);
  const std::size_t tail = samples_of(decay_seconds, sample_rate);
  const std::size_t length = reverb_impulse_length(decay_seconds, pre_delay_ms, sample_rate);
  StereoImpulse impulse{std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)};

  const float k = 1.0f - (0.2f + 0.78f * clamp_unit(damping));
  std::uint32_t state = 0xE493FC5Cu;
  bool first_draw = true;
  auto draw = [&] {
    if (!first_draw) state = state * 1664525u + 1013904223u;
    first_draw = false;
    return static_cast<float>(static_cast<double>(state) / 4294967295.0 * 2.0 - 1.0);
  };
  for (std::vector<float>* channel : {&impulse.left, &impulse.right}) {
    float w = 0.0f;
    for (std::size_t j = 0; j < tail; ++j) {
      w = w + (draw() - w) * k;
      const double remaining = 1.0 - (static_cast<double>(j) / sample_rate) / decay_seconds;
      const auto envelope = static_cast<float>(std::pow(std::max(remaining, 0.0), 2.2));
      (*channel)[pre + j] = envelope * w;
    }
  }
  return impulse;
}

float convolver_normalisation(const StereoImpulse& impulse, unsigned sample_rate) noexcept {
  double sum = 0.0;
  for (const auto* channel : {&impulse.left, &impulse.right})
    for (float v : *channel) sum += static_cast<double>(v) * v;
  const std::size_t longest = std::max(impulse.left.size(), impulse.right.size());
  const double rms = std::sqrt(sum / (2.0 * static_cast<double>(std::max<std::size_t>(longest, 1))));
  return static_cast<float>(1.0 / std::max(rms, 0.000125) * 0.00125 * 44100.0 / sample_rate);
}

Convolver::Floats Convolver::make_floats(std::size_t count) {
  Floats floats(aligned_floats(count));
  if (!floats) throw std::bad_alloc();
  return floats;
}

Convolver::Convolver(const StereoImpulse& impulse, float gain) {
  const FftPlans& plans = fft_plans();
  const std::size_t longest = std::max(impulse.left.size(), impulse.right.size());
  partitions_ = std::max<std::size_t>((longest + block - 1) / block, 1);
  older_per_sample_ = (partitions_ - 1 + (block - 2)) / (block - 1);

  spectrum_re_ = make_floats(stride);
  spectrum_im_ = make_floats(stride);
  product_re_ = make_floats(stride);
  product_im_ = make_floats(stride);
  time_ = make_floats(fft_size);

  const std::vector<float>* sources[2] = {&impulse.left, &impulse.right};
  for (std::size_t ch = 0; ch < 2; ++ch) {
    Channel& channel = channels_[ch];
    channel.partition_spectra = make_floats(partitions_ * 2 * stride);
    channel.history = make_floats(partitions_ * 2 * stride);
    channel.window = make_floats(fft_size);
    channel.output = make_floats(block);
    channel.accumulator = make_floats(2 * stride);
    const std::vector<float>& source = *sources[ch];
    for (std::size_t i = 0; i < partitions_; ++i) {
      std::fill_n(time_.get(), fft_size, 0.0f);
      for (std::size_t j = 0; j < block && i * block + j < source.size(); ++j)
        time_[j] = source[i * block + j] * gain;
      fftwf_execute_split_dft_r2c(plans.forward, time_.get(), spectrum_re_.get(), spectrum_im_.get());
      float* slot = channel.partition_spectra.get() + i * 2 * stride;
      std::copy_n(spectrum_re_.get(), bins, slot);
      std::copy_n(spectrum_im_.get(), bins, slot + stride);
    }
  }
  std::fill_n(time_.get(), fft_size, 0.0f);
}

Convolver::~Convolver() = default;

std::size_t convolver_bytes(std::size_t impulse_length) noexcept {
  constexpr auto block = Convolver::block;
  constexpr auto fft_size = Convolver::fft_size;
  const std::size_t partitions = std::max<std::size_t>((impulse_length + block - 1) / block, 1);
  // As the constructor allocates: per channel the partitions' spectra and the input history, the
  // window, the output and the accumulator; then the shared transform arrays.
  const std::size_t channel = 2 * partitions * 2 * stride + fft_size + block + 2 * stride;
  return sizeof(Convolver) + sizeof(float) * (2 * channel + 4 * stride + fft_size);
}

std::pair<float, float> Convolver::step_rt(float left, float right) noexcept {
  const std::pair<float, float> out{channels_[0].output[sample_index_], channels_[1].output[sample_index_]};
  channels_[0].window[block + sample_index_] = left;
  channels_[1].window[block + sample_index_] = right;
  if (++sample_index_ == block) {
    sample_index_ = 0;
    run_block();
  } else {
    accumulate_older(older_per_sample_);
  }
  return out;
}

void Convolver::accumulate_older(std::size_t count) noexcept {
  const std::size_t limit = std::min(partitions_, next_older_ + count);
  for (std::size_t i = next_older_; i < limit; ++i) {
    // The input spectrum that will be i blocks old when the next block completes.
    const std::size_t slot = (position_ + 1 + partitions_ - i) % partitions_;
    for (Channel& channel : channels_) {
      const float* x = channel.history.get() + slot * 2 * stride;
      const float* h = channel.partition_spectra.get() + i * 2 * stride;
      float* acc = channel.accumulator.get();
      multiply_add(acc, acc + stride, x, x + stride, h, h + stride);
    }
  }
  next_older_ = limit;
}

void Convolver::run_block() noexcept {
  const FftPlans& plans = fft_plans();
  accumulate_older(partitions_);
  position_ = (position_ + 1) % partitions_;
  for (Channel& channel : channels_) {
    fftwf_execute_split_dft_r2c(plans.forward, channel.window.get(), spectrum_re_.get(), spectrum_im_.get());
    float* slot = channel.history.get() + position_ * 2 * stride;
    std::copy_n(spectrum_re_.get(), stride, slot);
    std::copy_n(spectrum_im_.get(), stride, slot + stride);

    float* acc = channel.accumulator.get();
    std::copy_n(acc, stride, product_re_.get());
    std::copy_n(acc + stride, stride, product_im_.get());
    const float* h = channel.partition_spectra.get();
    multiply_add(product_re_.get(), product_im_.get(), spectrum_re_.get(), spectrum_im_.get(), h, h + stride);
    std::fill_n(acc, 2 * stride, 0.0f);

    fftwf_execute_split_dft_c2r(plans.inverse, product_re_.get(), product_im_.get(), time_.get());
    constexpr float scale = 1.0f / static_cast<float>(fft_size);
    for (std::size_t j = 0; j < block; ++j) channel.output[j] = time_[block + j] * scale;
    std::copy_n(channel.window.get() + block, block, channel.window.get());
  }
  next_older_ = 1;
}

void Convolver::clear() noexcept {
  for (Channel& channel : channels_) {
    std::fill_n(channel.history.get(), partitions_ * 2 * stride, 0.0f);
    std::fill_n(channel.window.get(), fft_size, 0.0f);
    std::fill_n(channel.output.get(), block, 0.0f);
    std::fill_n(channel.accumulator.get(), 2 * stride, 0.0f);
  }
  position_ = 0;
  next_older_ = 1;
  sample_index_ = 0;
}

bool all_finite(std::span<const float> samples) noexcept { return all_finite_run(samples.data(), samples.size()); }

bool all_finite(std::span<const float> left, std::span<const float> right) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  return all_finite_pair_run(left.data(), right.data(), n) && all_finite(left.subspan(n)) &&
         all_finite(right.subspan(n));
}

bool make_finite_rt(std::span<float> samples) noexcept {
  if (all_finite(samples)) return true;
  for (float& x : samples) x = std::isfinite(x) ? x : 0.0f;
  return false;
}

void keep_full_speed() noexcept {}

Guarded<FftPlannerTurn>& fft_planner_lock() noexcept {
  static Guarded<FftPlannerTurn> lock;
  return lock;
}

}  // namespace native_engine::dsp
