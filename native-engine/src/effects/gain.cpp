// The gain kind: a level in decibels.
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_gain_rt(std::span<float> left, std::span<float> right) noexcept {
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float g = db_to_gain(smoothed_rt(0));
    left[i] *= g;
    right[i] *= g;
  }
}

}  // namespace native_engine::effects
