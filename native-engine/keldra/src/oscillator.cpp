#include "oscillator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace keldra {
namespace {

constexpr int fraction_bits = 24;
constexpr std::int64_t one = std::int64_t{1} << fraction_bits;
constexpr std::int64_t fraction_mask = one - 1;
// Steps are capped at 2^31 points per frame: wave data never holds more, so a larger step plays the
// same, and positions (below 2^55) plus a step can never overflow.
constexpr std::int64_t largest_step = std::int64_t{1} << 55;

float interpolate(std::span<const std::int16_t> data, std::int64_t i, std::int64_t j,
                  std::int64_t position) noexcept {
  const std::int64_t a = data[static_cast<std::size_t>(i)];
  const std::int64_t b = data[static_cast<std::size_t>(j)];
  // Full scale 32768 << 24 maps to 1.0.
  return static_cast<float>(a * one + (b - a) * (position & fraction_mask)) * 0x1p-39f;
}

}  // namespace

void Oscillator::start_rt(const OscillatorStart& sample) noexcept {
  start_ = sample.start;
  end_ = sample.end;
  loop_start_ = sample.loop_start;
  loop_end_ = sample.loop_end;
  root_key_ = sample.root_key;
  tune_ = sample.tune;
  pitch_scale_ = sample.pitch_scale;
  sample_rate_ratio_ = static_cast<float>(sample.sample_rate) / static_cast<float>(sample_rate_);
  loop_mode_ = sample.loop_mode;
  looping_ = loop_mode_ != LoopMode::none && loop_start_ < loop_end_;
  position_ = std::clamp<std::int64_t>(start_, 0, std::numeric_limits<std::int32_t>::max()) * one;
}

void Oscillator::release_rt() noexcept {
  if (loop_mode_ == LoopMode::until_release) looping_ = false;
}

std::int64_t Oscillator::step_for_rt(float pitch) const noexcept {
  const float exponent = ((pitch - static_cast<float>(root_key_)) * pitch_scale_ + tune_) / 12.0f;
  const double step = static_cast<double>(std::exp2(exponent) * sample_rate_ratio_) * static_cast<double>(one);
  if (std::isnan(step) || step <= 0) return 0;  // a sample rate of 0 or below holds the position
  if (step >= static_cast<double>(largest_step)) return largest_step;
  return static_cast<std::int64_t>(step);
}

bool Oscillator::process(std::span<const std::int16_t> data, std::span<float> block, float pitch) noexcept {
  const auto size = static_cast<std::int64_t>(data.size());
  const std::int64_t step = step_for_rt(pitch);
  // The bank check keeps a region inside the data; these bounds hold the reads inside it anyway.
  const std::int64_t loop_start = std::max<std::int64_t>(loop_start_, 0);
  const std::int64_t loop_end = std::min(loop_end_, size);

  if (looping_ && loop_start < loop_end) {
    const std::int64_t end_fixed = loop_end * one;
    const std::int64_t length = (loop_end - loop_start) * one;
    for (float& out : block) {
      if (position_ >= end_fixed) {
        position_ -= length;
        // A loop shorter than one step wraps as often as it needs.
        if (position_ >= end_fixed) position_ = loop_start * one + (position_ - loop_start * one) % length;
      }
      const std::int64_t i = position_ >> fraction_bits;
      const std::int64_t j = i + 1 >= loop_end ? loop_start : i + 1;
      out = interpolate(data, i, j, position_);
      position_ += step;
    }
    return true;
  }

  const std::int64_t end = std::min(end_, size - 1);
  for (std::size_t frame = 0; frame < block.size(); ++frame) {
    const std::int64_t i = position_ >> fraction_bits;
    if (i >= end) {
      if (frame == 0) return false;
      std::fill(block.begin() + static_cast<std::ptrdiff_t>(frame), block.end(), 0.0f);
      return true;
    }
    block[frame] = interpolate(data, i, i + 1, position_);
    position_ += step;
  }
  return true;
}

}  // namespace keldra
