// The phaser: an even number of all-pass sections, their frequency swept by an LFO every 16
// samples, with feedback from the chain's output.
#include <algorithm>
#include <cmath>

#include "dsp/fast_math.hpp"
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

// Gives an even section count from 2 to 12: the parameter is halved, rounded and doubled. 5
// becomes 2.5, then 3, then 6; 0 is raised to 2 and 13 gives 14, held at 12.
std::size_t Insert::phaser_sections() const noexcept {
  const float half = std::round(params_[2] / 2.0f);  // halves away from zero
  return static_cast<std::size_t>(std::clamp(2.0f * half, 2.0f, 12.0f));
}

void Insert::process_phaser_rt(Phaser& p, std::span<float> left, std::span<float> right) noexcept {
  const std::size_t count = phaser_sections();
  const float sr = sample_rate_;
  EqualPowerMemo mix_law;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float rate = smoothed_rt(0), depth = smoothed_rt(1), feedback = smoothed_rt(3);
    const float base = smoothed_rt(4);
    const EqualPower& mix = mix_law(smoothed_rt(5));
    // The index restarts with each call, so the first sample of a block sets the coefficients of
    // all sections in use, even when the count has just grown.
    if (i % 16 == 0) {
      // With base 1000 and depth 0.5 the sweep runs from 500 to 1500 Hz.
      const float frequency = base + depth * base * dsp::sine_of_turn(lfo_phase_);
      const auto c = dsp::biquad_coefficients(dsp::FilterKind::allpass, frequency, 0.5f, 0.0f, sr);
      for (std::size_t s = 0; s < count; ++s) p.sections[s].c = c;
    }
    lfo_phase_ = advance_phase(lfo_phase_, rate / sr);

    float u_left = left[i] + feedback * p.feedback_left;
    float u_right = right[i] + feedback * p.feedback_right;
    for (std::size_t s = 0; s < count; ++s) {
      u_left = p.sections[s].left.step_rt(p.sections[s].c, u_left);
      u_right = p.sections[s].right.step_rt(p.sections[s].c, u_right);
    }
    // The chain's output is kept before the mix, so the dry share does not enter the feedback.
    p.feedback_left = u_left;
    p.feedback_right = u_right;
    left[i] = mix(left[i], u_left);
    right[i] = mix(right[i], u_right);
  }
}

}  // namespace native_engine::effects
