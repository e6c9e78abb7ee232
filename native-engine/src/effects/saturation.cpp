// The saturation: a driven tanh curve scaled so that full scale stays at full scale, mixed with
// the dry signal by the equal-power law.
#include <cmath>

#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_saturation_rt(std::span<float> left, std::span<float> right) noexcept {
  EqualPowerMemo mix_law;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float drive = db_to_gain(smoothed_rt(0));
    const EqualPower& mix = mix_law(smoothed_rt(1));
    const float full_scale = std::tanh(drive);
    for (float* x : {&left[i], &right[i]}) *x = mix(*x, std::tanh(clamp_to(*x, -1.0f, 1.0f) * drive) / full_scale);
  }
}

}  // namespace native_engine::effects
