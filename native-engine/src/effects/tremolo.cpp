// The tremolo: a gain that an LFO swings between 1 − depth and 1.
#include "dsp/fast_math.hpp"
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_tremolo_rt(std::span<float> left, std::span<float> right) noexcept {
  const float sr = sample_rate_;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float rate = smoothed_rt(0), depth = smoothed_rt(1);
    const float g = (1.0f - depth / 2.0f) + (depth / 2.0f) * dsp::sine_of_turn(lfo_phase_);
    lfo_phase_ = advance_phase(lfo_phase_, rate / sr);
    left[i] *= g;
    right[i] *= g;
  }
}

}  // namespace native_engine::effects
