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
  // The frames from `from` on that play before the position reaches `limit` (fixed point).
  const auto frames_before = [this, step, &block](std::size_t from, std::int64_t limit) noexcept {
    const std::size_t left = block.size() - from;
    if (position_ >= limit) return std::size_t{0};
    if (step == 0) return left;
    const std::int64_t frames = (limit - position_ + step - 1) / step;
    return static_cast<std::size_t>(std::min<std::int64_t>(frames, static_cast<std::int64_t>(left)));
  };
  // Plays `count` frames from `from` whose points and the next lie inside the data.
  const auto play = [this, step, data, &block](std::size_t from, std::size_t count) noexcept {
    std::int64_t position = position_;
    for (std::size_t frame = from; frame < from + count; ++frame) {
      const std::int64_t i = position >> fraction_bits;
      block[frame] = interpolate(data, i, i + 1, position);
      position += step;
    }
    position_ = position;
  };

  if (looping_ && loop_start < loop_end) {
    const std::int64_t end_fixed = loop_end * one;
    const std::int64_t length = (loop_end - loop_start) * one;
    // The frames of each pass through the loop: those before its last point read the next point;
    // those on its last point read the loop's first point; then the position wraps.
    for (std::size_t frame = 0; frame < block.size();) {
      if (position_ >= end_fixed) {
        position_ -= length;
        // A loop shorter than one step wraps as often as it needs.
        if (position_ >= end_fixed) position_ = loop_start * one + (position_ - loop_start * one) % length;
      }
      const std::size_t inside = frames_before(frame, end_fixed - one);
      play(frame, inside);
      frame += inside;
      for (; frame < block.size() && position_ < end_fixed; ++frame) {
        block[frame] = interpolate(data, loop_end - 1, loop_start, position_);
        position_ += step;
      }
    }
    return true;
  }

  const std::int64_t end = std::min(end_, size - 1);
  const std::size_t playing = end > 0 ? frames_before(0, end * one) : 0;
  if (playing == 0) return false;
  play(0, playing);
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(playing), block.end(), 0.0f);
  return true;
}

}  // namespace keldra
