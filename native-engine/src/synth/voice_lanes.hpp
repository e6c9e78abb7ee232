// The built-in synth's inner loop, eight voices side by side.
//
// `Synth::render` packs its sounding voices, in slot order, eight at a time into `VoiceLanes` (one
// SIMD lane per voice), runs `render_lanes_rt` over a run of frames, two groups at a time
// while more than eight voices are left, and unpacks them again. Every
// lane follows the synth's per-sample recipe with the same arithmetic in the same order (envelope,
// filter retune every 16 samples, cutoff glide, oscillators, biquad), so its samples equal the
// voice-by-voice form exactly, except the sine oscillator: a polynomial within 5e-7 of libm's
// sinf. An AVX2 copy is chosen at load time where the processor has it; without contraction it
// gives the same samples as the baseline copy.
//
// Threads: the thread that renders the synth; nothing here allocates, locks or waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "synth/presets.hpp"

namespace native_engine::synth {

inline constexpr std::size_t lane_count = 8;

// Low-pass biquad coefficients, already divided by a0.
struct Lowpass {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// The cookbook low-pass at `cutoff` clamped to [10, 0.45 × rate], with α = sin w / 2Q (libm's
// sinf and cosf). Any thread.
Lowpass lowpass(float cutoff, float two_q, float sample_rate) noexcept;

// sin(2π t) for a phase t in [0, 1), the sine oscillator's wave: a polynomial within 5e-7 of
// std::sin(2π t). Any thread.
float sine_of_phase(float t) noexcept;

// What every voice shares during one render call: the preset's envelope, glide and oscillators at
// the call's rate (see `Synth::render`).
struct LaneConstants {
  float attack_step = 0.0f;
  float kd = 0.0f;  // decay coefficient
  float kr = 0.0f;  // release coefficient
  float kg = 0.0f;  // cutoff glide coefficient
  float sustain = 0.0f;
  float two_q = 2.0f;
  float sample_rate = 48000.0f;
  std::size_t oscillators = 0;  // 1 to 3
  std::array<presets::Waveform, 3> waves{};
  std::array<float, 3> levels{};
};

// Eight voices' state, lane l holding one voice (the fields of `SynthVoice`). A lane whose `alive`
// is 0 is left as it is and adds nothing; `stage` holds the `VoiceStage` values.
struct VoiceLanes {
  using Row = std::array<float, lane_count>;
  using Flags = std::array<std::int32_t, lane_count>;
  alignas(32) Row level{};
  alignas(32) Row cutoff{};
  alignas(32) Row target_cutoff{};
  alignas(32) Row velocity_gain{};
  alignas(32) Row b0{}, b1{}, b2{}, a1{}, a2{};
  alignas(32) Row z1{}, z2{};
  alignas(32) std::array<Row, 3> phases{};
  alignas(32) std::array<Row, 3> increments{};
  alignas(32) Flags countdown{};
  alignas(32) Flags stage{};
  alignas(32) Flags alive{};  // -1 while the voice sounds, 0 once it is free
};

// Renders `frames` frames of every lane of the first one or two groups and advances their state:
// out[(g × frames + i) × lane_count + l] is lane l of group g's share of frame i (level × filtered
// oscillators × velocity gain; 0 once the lane is free). A voice in `Release` whose level falls
// below 0.0001 goes free there (`alive` 0). Two groups run together so that their steps overlap.
// Rendering thread; no allocation.
void render_lanes_rt(std::span<VoiceLanes> groups, const LaneConstants& constants, float* out,
                     std::size_t frames) noexcept;

}  // namespace native_engine::synth
