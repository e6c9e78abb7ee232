// Fast approximations of log2, exp2 and the sine of a phase for the real-time block loops, with no
// libm call, branch or table. Each is written once as a template over a float or a GCC vector of
// floats (`Floats4`, or a wider one for the sine), so a loop's vector body and its scalar tail run
// the same operations and give the same result lane by lane; results are the same on every run.
//
// Threads: pure arithmetic, any thread; nothing allocates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace native_engine::dsp {

using Floats4 = float __attribute__((vector_size(16)));
using UInts4 = std::uint32_t __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));

// log2(x) for a positive normal float, within 2e-7 of std::log2. Other inputs give a finite
// meaningless number: callers that may see 0, a subnormal, infinity or NaN select around it.
template <class V>
[[gnu::always_inline]] inline V fast_log2(const V& x) noexcept;

// 2^y, within 3e-7 relative of std::exp2 for y in [−126, 127]; 0 below −126.5 (where 2^y
// is under 1.7e-38), 2^127 above 127, NaN for NaN.
template <class V>
[[gnu::always_inline]] inline V fast_exp2(const V& y) noexcept;

// sin(2π t) for a phase t in [0, 1) (in turns), within 5e-7 of std::sin(2π t) and within 1e-6
// of it relative near 0 and 1/2; meaningless outside [0, 1).
template <class V>
[[gnu::always_inline]] inline V sine_of_turn(const V& t) noexcept;

// Loads and stores of four floats from unaligned memory.
[[gnu::always_inline]] inline Floats4 load4(const float* p) noexcept {
  Floats4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store4(float* p, const Floats4& v) noexcept { std::memcpy(p, &v, sizeof v); }

// ---- implementation ----

namespace fast_math {

// The unsigned integers of a float's bits: a scalar or a vector of the same lane count.
template <class V>
struct Bits;
template <>
struct Bits<float> {
  using type = std::uint32_t;
};
template <>
struct Bits<Floats4> {
  using type = UInts4;
};
template <class V>
using BitsOf = typename Bits<V>::type;

// The signed integers of the same bits, as floats: an arithmetic shift and a conversion.
template <class V>
[[gnu::always_inline]] inline V signed_to_float(const BitsOf<V>& u) noexcept {
  if constexpr (std::is_same_v<V, float>) {
    return static_cast<float>(std::bit_cast<std::int32_t>(u));
  } else {
    return __builtin_convertvector(std::bit_cast<Ints4>(u), V);
  }
}

template <class V>
[[gnu::always_inline]] inline BitsOf<V> arithmetic_shift23(const BitsOf<V>& u) noexcept {
  if constexpr (std::is_same_v<V, float>) {
    return std::bit_cast<std::uint32_t>(std::bit_cast<std::int32_t>(u) >> 23);
  } else {
    return std::bit_cast<BitsOf<V>>(std::bit_cast<Ints4>(u) >> 23);
  }
}

// 2 / (k ln 2): log2 m = s × (c1 + c3 s² + c5 s⁴ + ...) with s = (m − 1) / (m + 1), the series
// of 2 atanh s; for m in [√½, √2) |s| <= 0.1716 and the terms after s⁹ stay under 1e-9.
constexpr double ln2 = 0.693147180559945309417;
constexpr float c1 = static_cast<float>(2.0 / ln2), c3 = static_cast<float>(2.0 / (3.0 * ln2)),
                c5 = static_cast<float>(2.0 / (5.0 * ln2)), c7 = static_cast<float>(2.0 / (7.0 * ln2)),
                c9 = static_cast<float>(2.0 / (9.0 * ln2));

// (ln 2)^k / k!: the Taylor series of 2^f, whose terms after f⁷ stay under 6e-9 for |f| <= 1/2.
constexpr double power_term(int k) noexcept {
  double term = 1.0;
  for (int i = 1; i <= k; ++i) term *= ln2 / i;
  return term;
}
constexpr float e1 = static_cast<float>(power_term(1)), e2 = static_cast<float>(power_term(2)),
                e3 = static_cast<float>(power_term(3)), e4 = static_cast<float>(power_term(4)),
                e5 = static_cast<float>(power_term(5)), e6 = static_cast<float>(power_term(6)),
                e7 = static_cast<float>(power_term(7));

// The Taylor series of sin(2π u) up to u^13, for |u| <= 1/4 (where its remainder is under 1e-9).
constexpr double sine_term(int power) noexcept {
  double term = 1.0;
  for (int k = 1; k <= power; ++k) term *= 2.0 * 3.14159265358979323846 / k;
  return (power / 2) % 2 == 0 ? term : -term;
}
constexpr float s1 = static_cast<float>(sine_term(1)), s3 = static_cast<float>(sine_term(3)),
                s5 = static_cast<float>(sine_term(5)), s7 = static_cast<float>(sine_term(7)),
                s9 = static_cast<float>(sine_term(9)), s11 = static_cast<float>(sine_term(11)),
                s13 = static_cast<float>(sine_term(13));

constexpr std::uint32_t sqrt_half_bits = 0x3F3504F3u;  // the float nearest √½
constexpr float round_shift = 12582912.0f;             // 1.5 × 2^23: adding it rounds to an integer
constexpr std::uint32_t round_shift_bits = 0x4B400000u;

}  // namespace fast_math

template <class V>
[[gnu::always_inline]] inline V fast_log2(const V& x) noexcept {
  using namespace fast_math;
  using U = BitsOf<V>;
  // x = m × 2^e with m in [√½, √2): the exponent is taken of x / √½, so that m is centred on 1.
  const U bits = std::bit_cast<U>(x);
  const U e = arithmetic_shift23<V>(bits - sqrt_half_bits);
  const V m = std::bit_cast<V>(bits - (e << 23));
  const V s = (m - 1.0f) / (m + 1.0f);
  const V s2 = s * s;
  V p = c9 * s2 + c7;
  p = p * s2 + c5;
  p = p * s2 + c3;
  p = p * s2 + c1;
  return signed_to_float<V>(e) + p * s;
}

template <class V>
[[gnu::always_inline]] inline V fast_exp2(const V& y) noexcept {
  using namespace fast_math;
  using U = BitsOf<V>;
  // Comparisons that are false for NaN keep it, and it carries through to the result.
  V t = y < -127.0f ? V{} + -127.0f : y;
  t = t > 127.0f ? V{} + 127.0f : t;
  // y = k + f with k the nearest integer and |f| <= 1/2; 2^k is built in the exponent bits.
  const V shifted = t + round_shift;
  const V k = shifted - round_shift;
  const V f = t - k;
  V p = e7 * f + e6;
  p = p * f + e5;
  p = p * f + e4;
  p = p * f + e3;
  p = p * f + e2;
  p = p * f + e1;
  p = p * f + 1.0f;
  const U scale = (std::bit_cast<U>(shifted) - round_shift_bits + 127u) << 23;  // k = −127 gives 0
  return p * std::bit_cast<V>(scale);
}

template <class V>
[[gnu::always_inline]] inline V sine_of_turn(const V& t) noexcept {
  using namespace fast_math;
  // Folded into [-1/4, 1/4] by sin(π - x) = sin x and the period; both differences are exact
  // there, so a small phase keeps all its digits.
  const V u = t > 0.75f ? t - 1.0f : (t > 0.25f ? 0.5f - t : t);
  const V u2 = u * u;
  V p = s13 * u2 + s11;
  p = p * u2 + s9;
  p = p * u2 + s7;
  p = p * u2 + s5;
  p = p * u2 + s3;
  p = p * u2 + s1;
  return p * u;
}

}  // namespace native_engine::dsp
