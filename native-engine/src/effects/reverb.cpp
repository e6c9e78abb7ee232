// The reverb: the convolver of a synthetic impulse (shaped once, when the insert is built), mixed
// with the dry signal by the equal-power law.
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_reverb_rt(Reverb& reverb, std::span<float> left, std::span<float> right) noexcept {
  dsp::Convolver& convolver = *reverb.convolver;
  EqualPowerMemo mix_law;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const EqualPower& mix = mix_law(smoothed_rt(3));
    const auto [wet_left, wet_right] = convolver.step_rt(left[i], right[i]);
    left[i] = mix(left[i], wet_left);
    right[i] = mix(right[i], wet_right);
  }
}

}  // namespace native_engine::effects
