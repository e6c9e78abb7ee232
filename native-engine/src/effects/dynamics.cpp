#include "effects/dynamics.hpp"

#include <bit>
#include <cfloat>
#include <cstdint>

#include "dsp/fast_math.hpp"

namespace native_engine::effects {
namespace {

using dsp::Floats4;

constexpr float db_per_octave = 6.02059991f;  // 20 log10 2
constexpr float octaves_per_db = 0.166096404f;  // log2(10) / 20

// |v| by the sign bit, as std::fabs.
template <class V>
[[gnu::always_inline]] inline V magnitude(const V& v) noexcept {
  using U = dsp::fast_math::BitsOf<V>;
  return std::bit_cast<V>(std::bit_cast<U>(v) & 0x7FFFFFFFu);
}

// The static curve with the same operations as the plain per-sample form, selects for branches.
template <class V>
[[gnu::always_inline]] inline V curve_change(const V& x, const DynamicsCurve& c) noexcept {
  const V d = x - c.threshold;
  const float half = c.knee / 2.0f;
  V out = d > half ? c.threshold + d / c.ratio : x;
  if (c.knee > 0.0f) {
    const V inside = x + (d + half) * (d + half) * (1.0f / c.ratio - 1.0f) / (2.0f * c.knee);
    out = half >= magnitude(d) ? inside : out;
  }
  return out - x;
}

template <class V>
[[gnu::always_inline]] inline V detector_target(const V& left, const V& right, const DynamicsCurve& c) noexcept {
  const V a = magnitude(left), b = magnitude(right);
  V peak = a < b ? b : a;                         // std::max: a NaN on the left stays
  peak = peak < 1e-9f ? V{} + 1e-9f : peak;       // std::max(peak, 1e-9f), NaN stays
  // 20 log10 of infinity is infinity and of NaN NaN, which the fast log2 does not give.
  const V x = peak <= FLT_MAX ? db_per_octave * dsp::fast_log2(peak) : peak;
  return curve_change(x, c);
}

template <class V>
[[gnu::always_inline]] inline V gain_of(const V& level_db, float makeup) noexcept {
  return dsp::fast_exp2(level_db * octaves_per_db) * makeup;
}

}  // namespace

float static_curve(float x, const DynamicsCurve& curve) noexcept { return curve_change(x, curve); }

void detector_targets_rt(std::span<const float> left, std::span<const float> right, const DynamicsCurve& curve,
                         std::span<float> targets) noexcept {
  const std::size_t n = targets.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    dsp::store4(&targets[i], detector_target(dsp::load4(&left[i]), dsp::load4(&right[i]), curve));
  for (; i < n; ++i) targets[i] = detector_target(left[i], right[i], curve);
}

float follow_envelope_rt(float envelope, float attack, float release, std::span<float> targets) noexcept {
  for (float& slot : targets) {
    const float target = slot;
    const float coefficient = envelope > target ? attack : release;
    envelope = target + (envelope - target) * coefficient;
    slot = envelope;
  }
  return envelope;
}

void envelope_gains_rt(std::span<float> levels, float makeup) noexcept {
  const std::size_t n = levels.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) dsp::store4(&levels[i], gain_of(dsp::load4(&levels[i]), makeup));
  for (; i < n; ++i) levels[i] = gain_of(levels[i], makeup);
}

}  // namespace native_engine::effects
