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
constexpr std::size_t run = 16;

// Every helper below is forced inline: the kernel's AVX2 copy must not call a baseline copy of
// them, which would pass these vectors in a different way.
#define LANES_INLINE [[gnu::always_inline]] inline
// No vector crosses this file's boundary, so the warning that their passing differs between the
// copies does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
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

LANES_INLINE void store(VoiceLanes::Row& row, const Floats& v) noexcept { std::memcpy(row.data(), &v, sizeof v); }
LANES_INLINE void store(VoiceLanes::Flags& row, const Ints& v) noexcept { std::memcpy(row.data(), &v, sizeof v); }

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
LANES_INLINE V sine_poly(const V& t) noexcept {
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
LANES_INLINE Floats blep_lanes(const Floats& t, const Floats& dt) noexcept {
  const Ints rising = t < dt;
  const Ints falling = t > 1.0f - dt;
  const Floats x = (rising ? t : t - 1.0f) / dt;
  const Floats after = 2.0f * x - x * x - 1.0f;
  const Floats before = x * x + 2.0f * x + 1.0f;
  return rising ? after : (falling ? before : splat(0.0f));
}

// One oscillator over a run, the groups side by side: x[g][j] += wave(phase) × level, then the
// phase moves on (lanes that are free at sample j keep their phase).
template <presets::Waveform wave, std::size_t pair>
LANES_INLINE void oscillator_run(Floats (&phase)[pair], const Floats (&dt)[pair], float level,
                                 const Ints (&alive)[pair][run], Floats (&x)[pair][run], std::size_t count) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
#pragma GCC unroll 2
    for (std::size_t g = 0; g < pair; ++g) {
      const Floats t = phase[g];
      Floats value;
      if constexpr (wave == presets::Waveform::Sine) {
        value = sine_poly(t);
      } else if constexpr (wave == presets::Waveform::Triangle) {
        const Floats d = t - 0.5f;
        value = 1.0f - 4.0f * (d < 0.0f ? -d : d);
      } else if constexpr (wave == presets::Waveform::Saw) {
        value = (2.0f * t - 1.0f) - blep_lanes(t, dt[g]);
      } else {
        const Floats shifted = t + 0.5f;
        const Floats half = shifted >= 1.0f ? shifted - 1.0f : shifted;
        const Floats sign = t < 0.5f ? splat(1.0f) : splat(-1.0f);
        value = sign + blep_lanes(t, dt[g]) - blep_lanes(half, dt[g]);
      }
      x[g][j] += value * level;
      const Floats next = t + dt[g];
      phase[g] = alive[g][j] ? (next >= 1.0f ? next - 1.0f : next) : t;
    }
  }
}

template <std::size_t pair>
LANES_INLINE void oscillator(presets::Waveform wave, Floats (&phase)[pair], const Floats (&dt)[pair], float level,
                             const Ints (&alive)[pair][run], Floats (&x)[pair][run], std::size_t count) noexcept {
  switch (wave) {
    case presets::Waveform::Sine:
      return oscillator_run<presets::Waveform::Sine, pair>(phase, dt, level, alive, x, count);
    case presets::Waveform::Triangle:
      return oscillator_run<presets::Waveform::Triangle, pair>(phase, dt, level, alive, x, count);
    case presets::Waveform::Saw:
      return oscillator_run<presets::Waveform::Saw, pair>(phase, dt, level, alive, x, count);
    case presets::Waveform::Square:
      return oscillator_run<presets::Waveform::Square, pair>(phase, dt, level, alive, x, count);
  }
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

namespace {

// Each run of up to 16 samples goes in passes, each a short loop with its state in registers:
// the envelope (which also finds where a voice goes free), the glide and retune schedule, the
// retunes themselves (libm, one per lane), each oscillator, then the filter and the output. With
// two groups, each pass has two independent chains of dependent steps for the processor to
// overlap.
template <std::size_t pair>
LANES_INLINE void render_groups(std::span<VoiceLanes> groups, const LaneConstants& c, float* out,
                                std::size_t frames) noexcept {
  Floats level[pair], cutoff[pair], target[pair], velocity_gain[pair];
  Floats b0[pair], b1[pair], b2[pair], a1[pair], a2[pair], z1[pair], z2[pair];
  Floats phases[3][pair], increments[3][pair];
  Ints countdown[pair], alive[pair];
  for (std::size_t g = 0; g < pair; ++g) {
    const VoiceLanes& lanes = groups[g];
    level[g] = load(lanes.level);
    cutoff[g] = load(lanes.cutoff);
    target[g] = load(lanes.target_cutoff);
    velocity_gain[g] = load(lanes.velocity_gain);
    b0[g] = load(lanes.b0), b1[g] = load(lanes.b1), b2[g] = load(lanes.b2);
    a1[g] = load(lanes.a1), a2[g] = load(lanes.a2);
    z1[g] = load(lanes.z1), z2[g] = load(lanes.z2);
    for (std::size_t k = 0; k < 3; ++k) {
      phases[k][g] = load(lanes.phases[k]);
      increments[k][g] = load(lanes.increments[k]);
    }
    countdown[g] = load(lanes.countdown);
    alive[g] = load(lanes.alive);
  }
  const Ints attack = splat(static_cast<std::int32_t>(VoiceStage::Attack));
  const Ints decay = splat(static_cast<std::int32_t>(VoiceStage::Decay));
  const Ints release = splat(static_cast<std::int32_t>(VoiceStage::Release));
  Ints attacking[pair], releasing[pair];
  for (std::size_t g = 0; g < pair; ++g) {
    const Ints stage = load(groups[g].stage);
    attacking[g] = stage == attack;
    releasing[g] = stage == release;
  }

  Floats levels[pair][run];
  Ints alive_at[pair][run];
  Ints retune_at[pair][run];
  Floats cutoff_at[pair][run];
  Floats x[pair][run];
  // Each run's new coefficients; a lane's entry is read only in the run that wrote it.
  alignas(32) VoiceLanes::Row fresh[pair][5] = {};
  for (std::size_t first = 0; first < frames; first += run) {
    const std::size_t count = std::min(run, frames - first);

    // Envelope by stage; a releasing voice that falls below 0.0001 goes free at that sample. No
    // voice enters `Release` during a call, and one leaves `Attack` only at its peak, so the
    // stages are two masks rather than compares per sample.
    for (std::size_t j = 0; j < count; ++j) {
#pragma GCC unroll 2
      for (std::size_t g = 0; g < pair; ++g) {
        const Floats released = level[g] * c.kr;
        const Floats decayed = (level[g] - c.sustain) * c.kd + c.sustain;
        const Floats rising = level[g] + c.attack_step;
        const Ints peaked = alive[g] & attacking[g] & (rising >= 1.0f);
        Floats next = releasing[g] ? released : (attacking[g] ? rising : decayed);
        next = peaked ? splat(1.0f) : next;
        const Ints ends = releasing[g] & (released < 0.0001f);
        level[g] = alive[g] ? next : level[g];
        attacking[g] = attacking[g] & ~peaked;
        alive[g] = alive[g] & ~ends;
        levels[g][j] = level[g];
        alive_at[g][j] = alive[g];
      }
    }

    // The retune schedule and the glide: a lane retunes from its cutoff before that sample's glide,
    // at the sample its countdown names (if it still sounds then).
    alignas(32) VoiceLanes::Flags due_at[pair];
    for (std::size_t g = 0; g < pair; ++g) store(due_at[g], countdown[g]);
    for (std::size_t j = 0; j < count; ++j) {
#pragma GCC unroll 2
      for (std::size_t g = 0; g < pair; ++g) {
        const Ints due = alive_at[g][j] & (countdown[g] == 0);
        retune_at[g][j] = due;
        countdown[g] = alive_at[g][j] ? (due ? splat(std::int32_t{15}) : countdown[g] - 1) : countdown[g];
        cutoff_at[g][j] = cutoff[g];
        cutoff[g] = alive_at[g][j] ? (cutoff[g] - target[g]) * c.kg + target[g] : cutoff[g];
      }
    }
    for (std::size_t g = 0; g < pair; ++g)
      for (std::size_t l = 0; l < lane_count; ++l) {
        const auto j = static_cast<std::size_t>(due_at[g][l]);
        if (j >= count || !retune_at[g][j][l]) continue;
        const Lowpass q = lowpass(cutoff_at[g][j][l], c.two_q, c.sample_rate);
        fresh[g][0][l] = q.b0, fresh[g][1][l] = q.b1, fresh[g][2][l] = q.b2;
        fresh[g][3][l] = q.a1, fresh[g][4][l] = q.a2;
      }

    for (std::size_t g = 0; g < pair; ++g)
      for (std::size_t j = 0; j < count; ++j) x[g][j] = splat(0.0f);
    for (std::size_t k = 0; k < c.oscillators; ++k)
      oscillator(c.waves[k], phases[k], increments[k], c.levels[k], alive_at, x, count);

    Floats n_b0[pair], n_b1[pair], n_b2[pair], n_a1[pair], n_a2[pair];
    for (std::size_t g = 0; g < pair; ++g) {
      n_b0[g] = load(fresh[g][0]), n_b1[g] = load(fresh[g][1]), n_b2[g] = load(fresh[g][2]);
      n_a1[g] = load(fresh[g][3]), n_a2[g] = load(fresh[g][4]);
    }
    for (std::size_t j = 0; j < count; ++j) {
#pragma GCC unroll 2
      for (std::size_t g = 0; g < pair; ++g) {
        const Ints due = retune_at[g][j];
        b0[g] = due ? n_b0[g] : b0[g];
        b1[g] = due ? n_b1[g] : b1[g];
        b2[g] = due ? n_b2[g] : b2[g];
        a1[g] = due ? n_a1[g] : a1[g];
        a2[g] = due ? n_a2[g] : a2[g];
        const Floats xj = x[g][j];
        const Floats y = b0[g] * xj + z1[g];
        const Floats next_z1 = b1[g] * xj - a1[g] * y + z2[g];
        const Floats next_z2 = b2[g] * xj - a2[g] * y;
        z1[g] = alive_at[g][j] ? next_z1 : z1[g];
        z2[g] = alive_at[g][j] ? next_z2 : z2[g];
        const Floats share = alive_at[g][j] ? levels[g][j] * y * velocity_gain[g] : splat(0.0f);
        std::memcpy(out + (g * frames + first + j) * lane_count, &share, sizeof share);
      }
    }
  }

  for (std::size_t g = 0; g < pair; ++g) {
    VoiceLanes& lanes = groups[g];
    store(lanes.level, level[g]);
    store(lanes.cutoff, cutoff[g]);
    store(lanes.b0, b0[g]), store(lanes.b1, b1[g]), store(lanes.b2, b2[g]);
    store(lanes.a1, a1[g]), store(lanes.a2, a2[g]);
    store(lanes.z1, z1[g]), store(lanes.z2, z2[g]);
    for (std::size_t k = 0; k < 3; ++k) store(lanes.phases[k], phases[k][g]);
    store(lanes.countdown, countdown[g]);
    store(lanes.stage, releasing[g] ? release : (attacking[g] ? attack : decay));
    store(lanes.alive, alive[g]);
  }
}

}  // namespace

// Two groups go together only when both have voices: a lone group's spare lanes would cost as
// much as sounding ones.
__attribute__((target_clones("avx2", "default"))) void render_lanes_rt(std::span<VoiceLanes> groups,
                                                                       const LaneConstants& constants, float* out,
                                                                       std::size_t frames) noexcept {
  if (groups.size() >= 2) render_groups<2>(groups, constants, out, frames);
  else if (groups.size() == 1) render_groups<1>(groups, constants, out, frames);
}

}  // namespace native_engine::synth
