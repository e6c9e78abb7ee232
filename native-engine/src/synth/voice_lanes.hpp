// The built-in synth's inner loop, up to sixteen voices side by side.
//
// `Synth` keeps its voices in `VoiceLanes` banks for good (one SIMD lane per voice, slot i in lane
// i % 16 of bank i / 16), so a block rendered in many short pieces packs nothing per piece; each
// piece runs `render_lanes_rt` over the banks with voices. Every lane follows the synth's per-sample recipe with the same arithmetic in the same order (envelope,
// filter retune every 16 samples, cutoff glide, oscillators, biquad), so its voice state equals the
// voice-by-voice form exactly (the sine oscillator and the retune's sines are `dsp::sine_of_turn`,
// a polynomial within 5e-7 of libm's sinf). Only the sum of a frame's voices goes in another order
// (lane sums, then those in pairs).
// AVX-512 and AVX2 versions are chosen at load time where the processor has them; without
// contraction they give the same samples as the baseline version.
//
// Threads: the thread that renders the synth; nothing here allocates, locks or waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "synth/presets.hpp"

namespace native_engine::synth {

inline constexpr std::size_t lane_count = 16;

// Each frame's share of a pass is kept as this many partial sums.
inline constexpr std::size_t sum_width = 8;

// Low-pass biquad coefficients, already divided by a0: of one voice (`Lowpass`), or of a vector of
// lanes side by side in the kernel.
template <class V>
struct LowpassOf {
  V b0, b1, b2, a1, a2;
};
using Lowpass = LowpassOf<float>;

// The cookbook low-pass at `cutoff` clamped to [10, 0.45 × rate], with α = sin w / 2Q and
// 1 − cos w taken as 2 sin²(w/2); the sines are `dsp::sine_of_turn`. Any thread.
Lowpass lowpass(float cutoff, float two_q, float sample_rate) noexcept;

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

// Sixteen voices' state, lane l holding one voice (the fields of `SynthVoice`). A lane whose `alive`
// is 0 is left as it is and adds nothing; `stage` holds the `VoiceStage` values.
struct VoiceLanes {
  using Row = std::array<float, lane_count>;
  using Flags = std::array<std::int32_t, lane_count>;
  alignas(64) Row level{};
  alignas(64) Row cutoff{};
  alignas(64) Row target_cutoff{};
  alignas(64) Row velocity_gain{};
  alignas(64) Row b0{}, b1{}, b2{}, a1{}, a2{};
  alignas(64) Row z1{}, z2{};
  alignas(64) std::array<Row, 3> phases{};
  alignas(64) std::array<Row, 3> increments{};
  alignas(64) Flags countdown{};
  alignas(64) Flags stage{};
  alignas(64) Flags alive{};  // -1 while the voice sounds, 0 once it is free
};

// The notes that begin or end inside one call of `render_lanes_rt`, at frames counted from the
// call's first: in each lane at most one voice that begins (at `start_at`, from the state below,
// its phases, level and filter memory 0, its filter retuned from `cutoff`) and one release (at
// `release_at`, the lane's voice of that moment entering `Release`); -1 for none. A start and a
// release at one frame come in that order. The lane renders as if the note had been played
// between two calls at that frame.
struct LaneEvents {
  using Row = VoiceLanes::Row;
  using Flags = VoiceLanes::Flags;
  static constexpr Flags none = [] {
    Flags flags{};
    flags.fill(-1);
    return flags;
  }();
  alignas(64) Flags start_at = none;
  alignas(64) Flags release_at = none;
  alignas(64) Row cutoff{};
  alignas(64) Row target_cutoff{};
  alignas(64) Row velocity_gain{};
  alignas(64) std::array<Row, 3> increments{};
};

// Which halves of a bank hold a voice that sounds: bit 0 for lanes 0 to 7, bit 1 for lanes 8 to 15.
// A half without one costs nothing to render.
using LaneHalves = unsigned;
inline constexpr LaneHalves low_half = 1, high_half = 2;
LaneHalves sounding_halves(const VoiceLanes& lanes) noexcept;

// Renders `frames` frames of the lanes in `halves` (the others are left as they are) and advances
// their state: sums[i × sum_width + m] gains the shares of frame i (level × filtered oscillators ×
// velocity gain; 0 while the lane is free) of lanes m and then m + 8. A voice in `Release` whose
// level falls below 0.0001 goes free there (`alive` 0). `events` (or none) start and release
// voices on the way; `halves` counts a lane that starts as sounding. Rendering thread; no
// allocation.
void render_lanes_rt(VoiceLanes& lanes, LaneHalves halves, const LaneConstants& constants, const LaneEvents* events,
                     float* sums, std::size_t frames) noexcept;

// A version of `render_lanes_rt` for one processor level.
using LaneKernel = void (*)(VoiceLanes& lanes, LaneHalves halves, const LaneConstants& constants,
                            const LaneEvents* events, float* sums, std::size_t frames) noexcept;

// The versions this processor can run, the fastest first (the one `render_lanes_rt` calls, chosen
// while the program loads); all of them give the same sums.
std::span<const LaneKernel> lane_kernels() noexcept;

// Each frame's sample from its `sum_width` partial sums: their sum in a fixed order (pairs of
// pairs: ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7))) times `scale`, clamped to [−1, 1]
// (NaN stays NaN). Rendering thread; no allocation.
void mix_down_rt(const float* sums, std::size_t frames, float scale, float* out) noexcept;

}  // namespace native_engine::synth
