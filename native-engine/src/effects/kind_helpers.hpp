// kind_helpers: what the files of the insert kinds share: the chunk that block passes work in, the
// clamp and decibel conversion of parameters, the equal-power mix law, the LFO phase step, one-pole
// time coefficients, and the table of type texts. Internal to the effects module.
//
// Threads: pure arithmetic and constant tables, any thread; nothing allocates.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>

#include "base/numeric.hpp"
#include "effects/effects.hpp"

namespace native_engine::effects {

// The kinds that work in passes over a block (compressor and limiter, delay, chorus and flanger)
// take it in chunks of this many frames, the player's control sub-block, with their per-frame
// arrays on the stack.
inline constexpr std::size_t chunk_frames = 128;

// The lines the kinds hold, fixed when an insert is built (what `insert_build_bytes` counts).
inline constexpr double look_ahead_seconds = 0.006;   // compressor and limiter
inline constexpr double echo_line_seconds = 2.1;      // delay: the longest echo and its feedback
inline constexpr double modulated_line_seconds = 0.1;  // chorus and flanger, per channel

inline constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;

// Clamped to [lo, hi]; NaN gives lo.
inline float clamp_to(float v, float lo, float hi) noexcept {
  return numeric::nan_min(numeric::nan_max(v, lo), hi);
}

inline float db_to_gain(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

// The equal-power law: dry × cos θ + wet × sin θ with θ = clamp(mix, 0, 1) × π/2, used for both
// channels.
struct EqualPower {
  float dry, wet;
  explicit EqualPower(float mix) noexcept {
    const float theta = clamp_to(mix, 0.0f, 1.0f) * half_pi;
    dry = std::cos(theta);
    wet = std::sin(theta);
  }
  float operator()(float dry_sample, float wet_sample) const noexcept { return dry_sample * dry + wet_sample * wet; }
};

// The law of the last mix value asked for: cos and sin run again only when the value changes,
// which a settled mix smoother never does, so a block usually computes them once.
class EqualPowerMemo {
public:
  const EqualPower& operator()(float mix) noexcept {
    if (!(mix == mix_)) {  // NaN never matches, so it is computed every time, as without the memo
      mix_ = mix;
      law_ = EqualPower(mix);
    }
    return law_;
  }

private:
  float mix_ = std::numeric_limits<float>::quiet_NaN();
  EqualPower law_{0.0f};
};

// The LFO phase one step on, wrapped into [0, 1).
inline float advance_phase(float phase, float step) noexcept {
  const float next = phase + step;
  // The usual cases without a call: floor is 0 or 1 there, and the results are the same.
  if (next > 0.0f && next < 1.0f) return next;
  if (next >= 1.0f && next < 2.0f) return next - 1.0f;
  return next - std::floor(next);
}

// The one-pole coefficient of a time constant at a rate.
inline float time_coefficient(float seconds, float sample_rate) noexcept {
  return std::exp(-1.0f / (seconds * sample_rate));
}

// A built-in kind or "native" by its exact type text, with its parameters in catalog order.
struct TypeRow {
  std::string_view text;
  Insert::Type type;
  std::span<const ParamEntry> params;
};

// The row of a type text; null for range kinds and unknown texts (catalog.cpp).
const TypeRow* row_of(std::string_view type) noexcept;

}  // namespace native_engine::effects
