// Numeric helpers with the exact semantics the engine relies on: NaN-ignoring max and min, float
// to integer conversions that saturate (NaN gives 0), the IEEE total order, and rounding of halves
// away from zero.
//
// Threads: any; pure, noexcept and allocation-free, so usable on the audio thread.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace native_engine::numeric {

// The larger of two values; when one is NaN, the other.
template <std::floating_point F>
constexpr F nan_max(F a, F b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

// The smaller of two values; when one is NaN, the other.
template <std::floating_point F>
constexpr F nan_min(F a, F b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

// Truncates toward zero, clamps to the integer's range; NaN gives 0.
template <std::integral Int, std::floating_point F>
constexpr Int saturate(F value) noexcept {
  if (std::isnan(value)) return 0;
  constexpr auto lowest = static_cast<F>(std::numeric_limits<Int>::lowest());
  // The largest value as F may round up past the integer's maximum, so compare with >=.
  constexpr auto highest = static_cast<F>(std::numeric_limits<Int>::max());
  if (value <= lowest) return std::numeric_limits<Int>::lowest();
  if (value >= highest) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// Rounds to the nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3).
template <std::floating_point F>
F round_half_away(F value) noexcept {
  return std::round(value);
}

// The IEEE 754 totalOrder comparison: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// Returns negative, zero or positive.
inline int total_order(double a, double b) noexcept {
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}
inline int total_order(float a, float b) noexcept {
  auto key = [](float v) {
    auto bits = std::bit_cast<std::int32_t>(v);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace native_engine::numeric
