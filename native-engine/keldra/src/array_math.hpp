// `ArrayMath`: the scaled adds with which the synthesizer mixes blocks. Each works over the
// shortest of its spans.
//
// Threads: any; allocation-free.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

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

  // One destination of multiply_add_ramps and its gain ramp: gain a + i x step at frame i.
  struct Ramp {
    std::span<float> destination;
    float a = 0, step = 0;
  };

  // multiply_add_slope for every ramp, in one pass over the source: the same sums, bit for bit.
  // The destinations must not overlap one another or the source.
  template <std::size_t N>
  static void multiply_add_ramps(std::span<const float> source, const std::array<Ramp, N>& ramps) noexcept {
    std::size_t n = source.size();
    for (const Ramp& ramp : ramps) n = std::min(n, ramp.destination.size());
    [&]<std::size_t... D>(std::index_sequence<D...>) {
      float* const destination[N] = {ramps[D].destination.data()...};
      const float a[N] = {ramps[D].a...}, step[N] = {ramps[D].step...};
      const float* const from = source.data();
      // No frame depends on another, whatever the pointers, and a 32-bit count converts to float on
      // vectors (a 64-bit one does not): this lets the loop run on vectors. Blocks are far shorter.
      const auto count = static_cast<std::int32_t>(std::min<std::size_t>(n, 1 << 30));
#if !defined(__clang__)
#pragma GCC ivdep
#endif
      for (std::int32_t i = 0; i < count; ++i) {
        const float sample = from[i];
        const auto frame = static_cast<float>(i);
        ((destination[D][i] += (a[D] + frame * step[D]) * sample), ...);
      }
    }(std::make_index_sequence<N>());
  }
};

}  // namespace keldra
