// The stereo width: the side signal scaled against the mid (1 leaves the signal as it is, 0 makes
// it mono).
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_stereo_width_rt(std::span<float> left, std::span<float> right) noexcept {
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float w = smoothed_rt(0);
    const float mid = (left[i] + right[i]) / 2.0f, side = (left[i] - right[i]) / 2.0f * w;
    left[i] = mid + side;
    right[i] = mid - side;
  }
}

}  // namespace native_engine::effects
