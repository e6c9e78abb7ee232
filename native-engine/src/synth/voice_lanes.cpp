#include "synth/voice_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "synth/synth.hpp"

namespace native_engine::synth {

namespace {

constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;

// The filter is retuned every this many samples per voice, so a run of it holds each sounding
// lane's retune exactly once at most.
constexpr std::size_t retune_period = 16;

// Every helper below is forced inline: the kernel's AVX2 copy must not call a baseline copy of
// them, which would pass these vectors in a different way.
#define LANES_INLINE [[gnu::always_inline]] inline
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"  // no vector crosses this file's boundary
#endif

using Floats = float __attribute__((vector_size(4 * lane_count)));
using Ints = std::int32_t __attribute__((vector_size(4 * lane_count)));

LANES_INLINE Floats load(const VoiceLanes::Row& row) noexcept {
  Floats v;
  std::memcpy(&v, row.data(), sizeof v);
  return v;
}

LANES_INLINE Ints load(const VoiceLanes::Flags& row) noexcept {
  Ints v;
  std::memcpy(&v, row.data(), sizeof v);
  return v;
}

LANES_INLINE void store(VoiceLanes::Row& row, Floats v) noexcept { std::memcpy(row.data(), &v, sizeof v); }
LANES_INLINE void store(VoiceLanes::Flags& row, Ints v) noexcept { std::memcpy(row.data(), &v, sizeof v); }

LANES_INLINE Floats splat(float x) noexcept { return Floats{} + x; }
LANES_INLINE Ints splat(std::int32_t x) noexcept { return Ints{} + x; }

// The Taylor series of sin(2π u) up to u^13, for |u| <= 1/4 (where its remainder is under 1e-9).
constexpr double sine_term(int power) noexcept {
  double term = 1.0;
  for (int k = 1; k <= power; ++k) term *= 2.0 * std::numbers::pi / k;
  return (power / 2) % 2 == 0 ? term : -term;
}
constexpr float s1 = static_cast<float>(sine_term(1)), s3 = static_cast<float>(sine_term(3)),
                s5 = static_cast<float>(sine_term(5)), s7 = static_cast<float>(sine_term(7)),
                s9 = static_cast<float>(sine_term(9)), s11 = static_cast<float>(sine_term(11)),
                s13 = static_cast<float>(sine_term(13));

// sin(2π t) = -sin(2π u) with u = t - 1/2, folded into [-1/4, 1/4] by sin(π - x) = sin x. The
// scalar and the lane forms are the same operations, so they agree exactly.
template <class V>
LANES_INLINE V sine_poly(V t) noexcept {
  V u = t - 0.5f;
  u = u > 0.25f ? 0.5f - u : (u < -0.25f ? -0.5f - u : u);
  const V u2 = u * u;
  V p = s13 * u2 + s11;
  p = p * u2 + s9;
  p = p * u2 + s7;
  p = p * u2 + s5;
  p = p * u2 + s3;
  p = p * u2 + s1;
  return -(p * u);
}

// The polynomial band-limited step correction around a wrap of the phase, as in the voice-by-voice
// form: t < dt gives 2x − x² − 1 with x = t / dt, t > 1 − dt gives x² + 2x + 1 with x = (t − 1) / dt.
LANES_INLINE Floats blep_lanes(Floats t, Floats dt) noexcept {
  const Ints rising = t < dt;
  const Ints falling = t > 1.0f - dt;
  const Floats x = (rising ? t : t - 1.0f) / dt;
  const Floats after = 2.0f * x - x * x - 1.0f;
  const Floats before = x * x + 2.0f * x + 1.0f;
  return rising ? after : (falling ? before : splat(0.0f));
}

// One oscillator over a run: x[j] += wave(phase) × level, then the phase moves on (lanes that are
// free at sample j keep their phase).
template <presets::Waveform wave>
LANES_INLINE Floats oscillator_run(Floats phase, Floats dt, float level, const Ints* alive, Floats* x, std::size_t count) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    Floats value;
    if constexpr (wave == presets::Waveform::Sine) {
      value = sine_poly(phase);
    } else if constexpr (wave == presets::Waveform::Triangle) {
      const Floats d = phase - 0.5f;
      value = 1.0f - 4.0f * (d < 0.0f ? -d : d);
    } else if constexpr (wave == presets::Waveform::Saw) {
      value = (2.0f * phase - 1.0f) - blep_lanes(phase, dt);
    } else {
      const Floats shifted = phase + 0.5f;
      const Floats half = shifted >= 1.0f ? shifted - 1.0f : shifted;
      const Floats sign = phase < 0.5f ? splat(1.0f) : splat(-1.0f);
      value = sign + blep_lanes(phase, dt) - blep_lanes(half, dt);
    }
    x[j] += value * level;
    const Floats next = phase + dt;
    phase = alive[j] ? (next >= 1.0f ? next - 1.0f : next) : phase;
  }
  return phase;
}

LANES_INLINE Floats oscillator(presets::Waveform wave, Floats phase, Floats dt, float level, const Ints* alive, Floats* x,
                  std::size_t count) noexcept {
  switch (wave) {
    case presets::Waveform::Sine:
      return oscillator_run<presets::Waveform::Sine>(phase, dt, level, alive, x, count);
    case presets::Waveform::Triangle:
      return oscillator_run<presets::Waveform::Triangle>(phase, dt, level, alive, x, count);
    case presets::Waveform::Saw:
      return oscillator_run<presets::Waveform::Saw>(phase, dt, level, alive, x, count);
    case presets::Waveform::Square:
      return oscillator_run<presets::Waveform::Square>(phase, dt, level, alive, x, count);
  }
  return phase;
}

}  // namespace

Lowpass lowpass(float cutoff, float two_q, float sample_rate) noexcept {
  const float f = std::max(10.0f, std::min(cutoff, 0.45f * sample_rate));
  const float w = two_pi * f / sample_rate;
  const float cos_w = std::cos(w);
  const float alpha = std::sin(w) / two_q;
  const float a0 = 1.0f + alpha;
  Lowpass q;
  q.b0 = (1.0f - cos_w) / 2.0f / a0;
  q.b1 = (1.0f - cos_w) / a0;
  q.b2 = q.b0;
  q.a1 = -2.0f * cos_w / a0;
  q.a2 = (1.0f - alpha) / a0;
  return q;
}

float sine_of_phase(float t) noexcept {
  return sine_poly(t);
}

// Each run of up to 16 samples goes in passes, each a short loop with its state in registers:
// the envelope (which also finds where a voice goes free), the glide and retune schedule, the
// retunes themselves (libm, one per lane), each oscillator, then the filter and the output.
__attribute__((target_clones("avx2", "default"))) void render_lanes_rt(VoiceLanes& lanes, const LaneConstants& c,
                                                                       float* out, std::size_t frames) noexcept {
  Floats level = load(lanes.level);
  Floats cutoff = load(lanes.cutoff);
  const Floats target = load(lanes.target_cutoff);
  const Floats velocity_gain = load(lanes.velocity_gain);
  Floats b0 = load(lanes.b0), b1 = load(lanes.b1), b2 = load(lanes.b2), a1 = load(lanes.a1), a2 = load(lanes.a2);
  Floats z1 = load(lanes.z1), z2 = load(lanes.z2);
  Ints countdown = load(lanes.countdown);
  Ints stage = load(lanes.stage);
  Ints alive = load(lanes.alive);
  const Ints attack = splat(static_cast<std::int32_t>(VoiceStage::Attack));
  const Ints decay = splat(static_cast<std::int32_t>(VoiceStage::Decay));
  const Ints release = splat(static_cast<std::int32_t>(VoiceStage::Release));

  Floats levels[retune_period];
  Ints alive_at[retune_period];
  Ints retune_at[retune_period];
  Floats x[retune_period];
  for (std::size_t first = 0; first < frames; first += retune_period) {
    const std::size_t count = std::min(retune_period, frames - first);

    // Envelope by stage; a releasing voice that falls below 0.0001 goes free at that sample.
    for (std::size_t j = 0; j < count; ++j) {
      const Floats released = level * c.kr;
      const Floats decayed = (level - c.sustain) * c.kd + c.sustain;
      const Floats rising = level + c.attack_step;
      const Ints peaked = (stage == attack) & (rising >= 1.0f);
      Floats next = stage == release ? released : (stage == decay ? decayed : rising);
      next = peaked ? splat(1.0f) : next;
      const Ints ends = (stage == release) & (released < 0.0001f);
      level = alive ? next : level;
      stage = alive & peaked ? decay : stage;
      alive = alive & ~ends;
      levels[j] = level;
      alive_at[j] = alive;
    }

    // The retune schedule and the glide: a lane retunes from its cutoff before that sample's glide.
    Floats cutoff_at[retune_period];
    for (std::size_t j = 0; j < count; ++j) {
      const Ints due = alive_at[j] & (countdown == 0);
      retune_at[j] = due;
      countdown = alive_at[j] ? (due ? splat(std::int32_t{15}) : countdown - 1) : countdown;
      cutoff_at[j] = cutoff;
      cutoff = alive_at[j] ? (cutoff - target) * c.kg + target : cutoff;
    }
    alignas(32) VoiceLanes::Row fresh_b0{}, fresh_b1{}, fresh_b2{}, fresh_a1{}, fresh_a2{};
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t l = 0; l < lane_count; ++l) {
        if (!retune_at[j][l]) continue;
        const Lowpass q = lowpass(cutoff_at[j][l], c.two_q, c.sample_rate);
        fresh_b0[l] = q.b0, fresh_b1[l] = q.b1, fresh_b2[l] = q.b2, fresh_a1[l] = q.a1, fresh_a2[l] = q.a2;
      }
    }

    for (std::size_t j = 0; j < count; ++j) x[j] = splat(0.0f);
    for (std::size_t k = 0; k < c.oscillators; ++k) {
      const Floats phase = oscillator(c.waves[k], load(lanes.phases[k]), load(lanes.increments[k]), c.levels[k],
                                      alive_at, x, count);
      store(lanes.phases[k], phase);
    }

    const Floats n_b0 = load(fresh_b0), n_b1 = load(fresh_b1), n_b2 = load(fresh_b2), n_a1 = load(fresh_a1),
                 n_a2 = load(fresh_a2);
    for (std::size_t j = 0; j < count; ++j) {
      const Ints due = retune_at[j];
      b0 = due ? n_b0 : b0;
      b1 = due ? n_b1 : b1;
      b2 = due ? n_b2 : b2;
      a1 = due ? n_a1 : a1;
      a2 = due ? n_a2 : a2;
      const Floats y = b0 * x[j] + z1;
      const Floats next_z1 = b1 * x[j] - a1 * y + z2;
      const Floats next_z2 = b2 * x[j] - a2 * y;
      z1 = alive_at[j] ? next_z1 : z1;
      z2 = alive_at[j] ? next_z2 : z2;
      const Floats share = alive_at[j] ? levels[j] * y * velocity_gain : splat(0.0f);
      std::memcpy(out + (first + j) * lane_count, &share, sizeof share);
    }
  }

  store(lanes.level, level);
  store(lanes.cutoff, cutoff);
  store(lanes.b0, b0), store(lanes.b1, b1), store(lanes.b2, b2), store(lanes.a1, a1), store(lanes.a2, a2);
  store(lanes.z1, z1), store(lanes.z2, z2);
  store(lanes.countdown, countdown);
  store(lanes.stage, stage);
  store(lanes.alive, alive);
}

}  // namespace native_engine::synth
