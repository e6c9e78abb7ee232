// The compressor's and limiter's gain computer, in passes over a block: the linked peak level and
// the static curve (vectorised, with a fast log2), the envelope's one-pole recursion (a scalar
// loop), and the gain (vectorised, with a fast exp2). The compressor and limiter kind runs them on
// chunks of a block and applies the gains to its look-ahead lines.
//
// Threads: the thread that renders the strip; nothing here allocates, locks or waits.
#pragma once

#include <cstddef>
#include <span>

namespace native_engine::effects {

// The static curve of a compressor (a limiter is one with ratio 20 and no knee), levels in dB.
struct DynamicsCurve {
  float threshold = 0.0f;
  float ratio = 1.0f;  // at least 1
  float knee = 0.0f;   // at least 0
};

// The curve's gain change (dB, never positive) at input level x dB. Any thread.
float static_curve(float x, const DynamicsCurve& curve) noexcept;

// targets[i] = the curve's gain change at 20 log10(max(peak, 1e-9)) dB, peak being the larger of
// |left[i]| and |right[i]| (a NaN on the left wins, as in std::max). An infinite or NaN peak gives
// NaN. The three spans have the same length.
void detector_targets_rt(std::span<const float> left, std::span<const float> right, const DynamicsCurve& curve,
                         std::span<float> targets) noexcept;

// Steps the envelope (dB) toward each target in turn, with the attack coefficient while it is
// above the target (more reduction due) and the release coefficient otherwise, and leaves each
// step's envelope in place of its target. Returns the last envelope.
float follow_envelope_rt(float envelope, float attack, float release, std::span<float> targets) noexcept;

// levels[i] = 10^(levels[i] / 20) × makeup: envelopes in dB become linear gains.
void envelope_gains_rt(std::span<float> levels, float makeup) noexcept;

}  // namespace native_engine::effects
