// `ArrayMath`: the scaled adds with which the synthesizer mixes blocks. Both work over the shorter
// of the two spans.
//
// Threads: any; allocation-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace keldra {

struct ArrayMath {
  // destination[i] += a x source[i]
  static void multiply_add(float a, std::span<const float> source, std::span<float> destination) noexcept {
    const std::size_t n = std::min(source.size(), destination.size());
    for (std::size_t i = 0; i < n; ++i) destination[i] += a * source[i];
  }

  // destination[i] += (a + i x step) x source[i]: a gain ramp.
  static void multiply_add_slope(float a, float step, std::span<const float> source,
                                 std::span<float> destination) noexcept {
    const std::size_t n = std::min(source.size(), destination.size());
    for (std::size_t i = 0; i < n; ++i) destination[i] += (a + static_cast<float>(i) * step) * source[i];
  }
};

}  // namespace keldra
