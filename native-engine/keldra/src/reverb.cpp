#include "reverb.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace keldra {
namespace {

// Lengths at 44100 Hz; the right side runs 23 samples longer to decorrelate the two.
constexpr std::array<std::size_t, 8> comb_lengths = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<std::size_t, 4> all_pass_lengths = {556, 441, 341, 225};
constexpr std::size_t stereo_spread = 23;

constexpr float feedback = 0.84f;
constexpr float damp_old = 0.2f, damp_new = 0.8f;
constexpr float all_pass_feedback = 0.5f;
// Tails below this are flushed to 0 so that they never sink into denormal numbers.
constexpr float flush_limit = 1e-6f;

// A mask, not a branch: a tail hovering about the limit would make a branch guess wrong each sample.
float flushed(float value) noexcept {
  const std::uint32_t keep = -static_cast<std::uint32_t>(!(std::abs(value) < flush_limit));
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) & keep);
}

bool all_zero(std::span<const float> samples) noexcept {
  return std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0.0f; });
}

// How often a decaying tail is looked over for exact silence, in blocks: the look costs a pass over
// every buffer, which it leaves early while anything still sounds.
constexpr std::size_t blocks_between_checks = 8;

std::size_t scaled(std::size_t length, std::int32_t sample_rate) {
  return static_cast<std::size_t>(std::round(static_cast<double>(length) * sample_rate / 44100.0));
}

}  // namespace

CombFilter::CombFilter(std::size_t length) : buffer_(std::max<std::size_t>(length, 1), 0.0f) {}

bool CombFilter::silent() const noexcept { return store_ == 0.0f && all_zero(buffer_); }

void CombFilter::process_four(const std::array<CombFilter*, 4>& combs, std::span<const float> input,
                              std::span<float> output) noexcept {
  // A comb's damping waits on its last value every sample; four side by side share that wait.
  using Lanes = float __attribute__((vector_size(16)));
  using Mask = std::int32_t __attribute__((vector_size(16)));
  const auto flushed_lanes = [](Lanes value) noexcept {
    const Lanes magnitude = reinterpret_cast<Lanes>(reinterpret_cast<Mask>(value) & 0x7fffffff);
    const Mask keep = !(magnitude < flush_limit);
    return reinterpret_cast<Lanes>(reinterpret_cast<Mask>(value) & keep);
  };
  const std::size_t n = std::min(input.size(), output.size());
  Lanes store{combs[0]->store_, combs[1]->store_, combs[2]->store_, combs[3]->store_};
  for (std::size_t i = 0; i < n;) {
    // In runs up to the first buffer's end, so that no wrap is tested within a run.
    std::size_t run = n - i;
    for (const CombFilter* comb : combs) run = std::min(run, comb->buffer_.size() - comb->index_);
    float* const b0 = combs[0]->buffer_.data() + combs[0]->index_;
    float* const b1 = combs[1]->buffer_.data() + combs[1]->index_;
    float* const b2 = combs[2]->buffer_.data() + combs[2]->index_;
    float* const b3 = combs[3]->buffer_.data() + combs[3]->index_;
    for (std::size_t k = 0; k < run; ++k) {
      const Lanes y = flushed_lanes(Lanes{b0[k], b1[k], b2[k], b3[k]});
      store = flushed_lanes(y * damp_new + store * damp_old);
      const Lanes written = input[i + k] + store * feedback;
      b0[k] = written[0];
      b1[k] = written[1];
      b2[k] = written[2];
      b3[k] = written[3];
      float sum = output[i + k];
      sum += y[0];
      sum += y[1];
      sum += y[2];
      sum += y[3];
      output[i + k] = sum;
    }
    i += run;
    for (CombFilter* comb : combs)
      if ((comb->index_ += run) == comb->buffer_.size()) comb->index_ = 0;
  }
  for (int lane = 0; lane < 4; ++lane) combs[static_cast<std::size_t>(lane)]->store_ = store[lane];
}

AllPassFilter::AllPassFilter(std::size_t length) : buffer_(std::max<std::size_t>(length, 1), 0.0f) {}

void AllPassFilter::process(std::span<float> block) noexcept {
  // In runs up to the buffer's end: within a run no sample depends on another (the buffer is
  // longer than any run), so the run goes on vectors.
  for (std::size_t i = 0; i < block.size();) {
    const auto run = static_cast<std::int32_t>(std::min(block.size() - i, buffer_.size() - index_));
    float* const samples = block.data() + i;
    float* const buffer = buffer_.data() + index_;
#if !defined(__clang__)
#pragma GCC ivdep
#endif
    for (std::int32_t k = 0; k < run; ++k) {
      const float b = flushed(buffer[k]);
      const float x = samples[k];
      samples[k] = b - x;
      buffer[k] = x + b * all_pass_feedback;
    }
    i += static_cast<std::size_t>(run);
    if ((index_ += static_cast<std::size_t>(run)) == buffer_.size()) index_ = 0;
  }
}

bool AllPassFilter::silent() const noexcept { return all_zero(buffer_); }

Reverb::Reverb(std::int32_t sample_rate) {
  for (const std::size_t length : comb_lengths) {
    combs_left_.emplace_back(scaled(length, sample_rate));
    combs_right_.emplace_back(scaled(length + stereo_spread, sample_rate));
  }
  for (const std::size_t length : all_pass_lengths) {
    all_passes_left_.emplace_back(scaled(length, sample_rate));
    all_passes_right_.emplace_back(scaled(length + stereo_spread, sample_rate));
  }
  for (const auto& comb : combs_right_) longest_ = std::max(longest_, comb.length());
}

void Reverb::process(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept {
  silent_ = false;
  silent_input_ = 0;
  run(input, left, right);
}

bool Reverb::process_unless_silent(std::span<const float> input, std::span<float> left,
                                   std::span<float> right) noexcept {
  if (!all_zero(input)) {
    process(input, left, right);
    return true;
  }
  if (silent_) return false;
  run(input, left, right);
  silent_input_ = std::min(silent_input_ + input.size(), longest_);
  // A tail can die away only once the last sound left the longest comb; then it is looked over now
  // and then, and only after a block that came out silent.
  if (silent_input_ == longest_ && ++blocks_since_check_ >= blocks_between_checks && all_zero(left) &&
      all_zero(right)) {
    blocks_since_check_ = 0;
    silent_ = state_is_silent();
  }
  return true;
}

bool Reverb::state_is_silent() const noexcept {
  const auto silent = [](const auto& filters) {
    return std::all_of(filters.begin(), filters.end(), [](const auto& filter) { return filter.silent(); });
  };
  return silent(combs_left_) && silent(combs_right_) && silent(all_passes_left_) && silent(all_passes_right_);
}

void Reverb::run(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept {
  std::fill(left.begin(), left.end(), 0.0f);
  std::fill(right.begin(), right.end(), 0.0f);
  const auto combs = [&input](std::vector<CombFilter>& side, std::span<float> output) noexcept {
    for (std::size_t c = 0; c < side.size(); c += 4)
      CombFilter::process_four({&side[c], &side[c + 1], &side[c + 2], &side[c + 3]}, input, output);
  };
  static_assert(comb_lengths.size() % 4 == 0);
  combs(combs_left_, left);
  for (auto& all_pass : all_passes_left_) all_pass.process(left);
  combs(combs_right_, right);
  for (auto& all_pass : all_passes_right_) all_pass.process(right);

  // With the fixed weights (same side 1, other side 0) this mixes nothing.
  if (other_side_ > 0.001f || same_side_ < 1.0f - 0.001f) {
    const std::size_t n = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
      const float l = left[i], r = right[i];
      left[i] = l * same_side_ + r * other_side_;
      right[i] = r * same_side_ + l * other_side_;
    }
  }
}

std::array<std::size_t, 12> Reverb::left_lengths() const {
  std::array<std::size_t, 12> lengths{};
  for (std::size_t i = 0; i < 8; ++i) lengths[i] = combs_left_[i].length();
  for (std::size_t i = 0; i < 4; ++i) lengths[8 + i] = all_passes_left_[i].length();
  return lengths;
}

std::array<std::size_t, 12> Reverb::right_lengths() const {
  std::array<std::size_t, 12> lengths{};
  for (std::size_t i = 0; i < 8; ++i) lengths[i] = combs_right_[i].length();
  for (std::size_t i = 0; i < 4; ++i) lengths[8 + i] = all_passes_right_[i].length();
  return lengths;
}

}  // namespace keldra
