#include "synth/voice_lanes.hpp"

// No vector crosses this file's boundary, so the warning that their passing differs between the
// kernel's copies does not apply (here and in the helpers it inlines from other headers).
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "dsp/fast_math.hpp"
#include "synth/synth.hpp"

namespace native_engine::synth {

namespace {

// The filter is retuned every this many samples per voice, so a run of it holds each sounding
// lane's retune exactly once at most.
constexpr std::size_t run = 16;

// Every helper below is forced inline: the kernel's AVX2 copy must not call a baseline copy of
// them, which would pass these vectors in a different way.
#define LANES_INLINE [[gnu::always_inline]] inline
#define LANES_INLINE_LAMBDA __attribute__((always_inline))

// The lanes of one voice vector: eight voices, or sixteen when the pass has more than eight.
template <std::size_t width>
struct Vectors;
template <>
struct Vectors<8> {
  using Floats = float __attribute__((vector_size(32)));
  using Ints = std::int32_t __attribute__((vector_size(32)));
};
template <>
struct Vectors<16> {
  using Floats = float __attribute__((vector_size(64)));
  using Ints = std::int32_t __attribute__((vector_size(64)));
};

// A vector of a row's lanes from `first` on.
template <class V, class Row>
LANES_INLINE V load(const Row& row, std::size_t first = 0) noexcept {
  V v;
  std::memcpy(&v, row.data() + first, sizeof v);
  return v;
}

template <class V, class Row>
LANES_INLINE void store(Row& row, const V& v, std::size_t first = 0) noexcept {
  std::memcpy(row.data() + first, &v, sizeof v);
}

template <class V, class T>
LANES_INLINE V splat(T x) noexcept {
  return V{} + x;
}

// True when any lane of the mask is set.
template <class I>
LANES_INLINE bool any(const I& mask) noexcept {
  std::uint64_t words[sizeof(I) / 8];
  std::memcpy(words, &mask, sizeof words);
  std::uint64_t all = 0;
  for (const std::uint64_t w : words) all |= w;
  return all != 0;
}

// The polynomial band-limited step correction around a wrap of the phase, as in the voice-by-voice
// form: t < dt gives 2x − x² − 1 with x = t / dt, t > 1 − dt gives x² + 2x + 1 with x = (t − 1) / dt.
template <class F>
LANES_INLINE F blep_lanes(const F& t, const F& dt) noexcept {
  const auto rising = t < dt;
  const auto falling = t > 1.0f - dt;
  const F x = (rising ? t : t - 1.0f) / dt;
  const F after = 2.0f * x - x * x - 1.0f;
  const F before = x * x + 2.0f * x + 1.0f;
  return rising ? after : (falling ? before : splat<F>(0.0f));
}

// Adds a vector of lane shares into a frame's eight sums: sixteen lanes fold onto eight, the first
// eight's share first.
template <class F>
LANES_INLINE void add_to_frame(float* frame, const F& share) noexcept {
  using Eight = Vectors<8>::Floats;
  Eight sum;
  std::memcpy(&sum, frame, sizeof sum);
  if constexpr (sizeof(F) == sizeof(Eight)) {
    sum += share;
  } else {
    Eight low, high;
    std::memcpy(&low, &share, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&share) + sizeof low, sizeof high);
    sum += low;
    sum += high;
  }
  std::memcpy(frame, &sum, sizeof sum);
}

// The cookbook low-pass at a cutoff clamped to [10, 0.45 × rate] (as std::max(10, std::min(cutoff,
// top)) would), for one voice or a vector of lanes. The cosine enters as 1 − cos w = 2 sin²(w/2),
// which keeps the small numerators of low cutoffs precise; both sines are the oscillators'
// polynomial, so a lane and a scalar give the same coefficients.
template <class V>
LANES_INLINE LowpassOf<V> lowpass_coefficients(const V& cutoff, float two_q, float sample_rate) noexcept {
  const float top = 0.45f * sample_rate;
  const V lower = top < cutoff ? splat<V>(top) : cutoff;
  const V f = 10.0f < lower ? lower : splat<V>(10.0f);
  const V turns = f / sample_rate;  // w / 2π, at most 0.45
  const V half_sine = dsp::sine_of_turn(turns * 0.5f);
  const V one_minus_cos = 2.0f * (half_sine * half_sine);
  const V alpha = dsp::sine_of_turn(turns) / two_q;
  const V a0 = 1.0f + alpha;
  LowpassOf<V> q;
  q.b1 = one_minus_cos / a0;
  q.b0 = q.b1 / 2.0f;
  q.b2 = q.b0;
  q.a1 = -2.0f * (1.0f - one_minus_cos) / a0;
  q.a2 = (1.0f - alpha) / a0;
  return q;
}

// One oscillator's sample at phase t with increment dt; `corrected` false leaves out the
// band-limited step corrections, for a run where every one of them is zero (subtracting a zero
// correction changes no sample).
template <presets::Waveform wave, class F>
LANES_INLINE F wave_sample(const F& t, const F& dt, bool corrected) noexcept {
  if constexpr (wave == presets::Waveform::Sine) {
    return dsp::sine_of_turn(t);
  } else if constexpr (wave == presets::Waveform::Triangle) {
    const F d = t - 0.5f;
    return 1.0f - 4.0f * (d < 0.0f ? -d : d);
  } else if constexpr (wave == presets::Waveform::Saw) {
    const F ramp = 2.0f * t - 1.0f;
    return corrected ? ramp - blep_lanes(t, dt) : ramp;
  } else {
    const F sign = t < 0.5f ? splat<F>(1.0f) : splat<F>(-1.0f);
    if (!corrected) return sign;
    const F shifted = t + 0.5f;
    const F half = shifted >= 1.0f ? shifted - 1.0f : shifted;
    return sign + blep_lanes(t, dt) - blep_lanes(half, dt);
  }
}

// Whether a lane that sounds at the start of a run of `count` samples may come where the wave's
// corrections are not zero: within dt of its wrap (and, for the square, of its half-way step). The
// test is generous: over a run the phases' rounding stays far below the margin. A lane that is
// free at the run's start stays free, and its samples are not used.
template <presets::Waveform wave, class F, class I>
LANES_INLINE bool needs_correction(const F& t, const F& dt, const I& sounding, std::size_t count) noexcept {
  if constexpr (wave == presets::Waveform::Sine || wave == presets::Waveform::Triangle) {
    return false;
  } else {
    constexpr float margin = 1e-5f;
    const F reach = t + static_cast<float>(count) * dt;
    I near = (t < dt + margin) | (reach > 1.0f - dt - margin);
    if constexpr (wave == presets::Waveform::Square) near |= (reach > 0.5f - dt - margin) & (t < 0.5f + dt + margin);
    return any(near & sounding);
  }
}

// Calls visit with the wave as a compile-time constant, so that a loop over samples is made for
// each wave instead of choosing the wave per sample.
template <class Visit>
LANES_INLINE void with_wave(presets::Waveform wave, Visit&& visit) noexcept {
  using W = presets::Waveform;
  switch (wave) {
    case W::Sine:
      return visit(std::integral_constant<W, W::Sine>{});
    case W::Triangle:
      return visit(std::integral_constant<W, W::Triangle>{});
    case W::Saw:
      return visit(std::integral_constant<W, W::Saw>{});
    case W::Square:
      return visit(std::integral_constant<W, W::Square>{});
  }
}

}  // namespace

Lowpass lowpass(float cutoff, float two_q, float sample_rate) noexcept {
  return lowpass_coefficients(cutoff, two_q, sample_rate);
}

namespace {

// A run's worth of what the envelope pass hands to the filter pass.
template <class F, class I>
struct Prepared {
  F levels[run];
  F x[run];  // the oscillators' sum
  I alive_at[run];
  I retune_at[run];
  F cutoff_at[run];
  I started[run];  // the lanes where a voice begins at the sample (with events only)
  alignas(64) VoiceLanes::Flags due_at;  // each lane's retune sample in the run
  std::size_t first = 0;  // the run's first frame in the call
  std::size_t count = 0;
  bool starts = false;  // a voice begins somewhere in the run
};

// The voice state of the lanes while a call renders.
template <class F, class I>
struct LaneState {
  F level, cutoff, target, velocity_gain;
  F b0, b1, b2, a1, a2, z1, z2;
  F phase0, phase1, phase2, increment0, increment1, increment2;
  I countdown, alive, attacking, releasing;
};

// A call's `LaneEvents` as vectors of the lanes.
template <class F, class I>
struct EventState {
  I start_at, release_at;
  F cutoff, target, velocity_gain;
  F b0, b1, b2, a1, a2;
  F increment0, increment1, increment2;
};

// One sample of the envelope, the retune schedule and the glide. Envelope by stage:
// a releasing voice that falls below 0.0001 goes free at that sample. A voice enters `Release`
// only at an event, and one leaves `Attack` only at its peak, so the stages are two masks rather
// than compares per sample. A lane retunes from its cutoff before that sample's glide, at the
// sample its countdown names (if it still sounds then); a voice that begins does at its first.
template <bool with_events, class F, class I>
LANES_INLINE void prepare_sample(LaneState<F, I>& s, const LaneConstants& c, const EventState<F, I>& e,
                                 Prepared<F, I>& p, std::size_t j) noexcept {
  if constexpr (with_events) {
    const I now = splat<I>(static_cast<std::int32_t>(p.first + j));
    const I starting = e.start_at == now;
    p.started[j] = starting;
    // Unconditionally: in a run of dense notes whether one begins at a sample is a coin toss.
    s.level = starting ? splat<F>(0.0f) : s.level;
    s.alive |= starting;
    s.attacking |= starting;
    s.releasing &= ~starting;
    s.countdown = starting ? splat<I>(std::int32_t{0}) : s.countdown;
    s.cutoff = starting ? e.cutoff : s.cutoff;
    s.target = starting ? e.target : s.target;
    const I releasing = e.release_at == now;
    s.releasing |= releasing;
    s.attacking &= ~releasing;
  }
  const F released = s.level * c.kr;
  const F decayed = (s.level - c.sustain) * c.kd + c.sustain;
  const F rising = s.level + c.attack_step;
  const I peaked = s.alive & s.attacking & (rising >= 1.0f);
  F next = s.releasing ? released : (s.attacking ? rising : decayed);
  next = peaked ? splat<F>(1.0f) : next;
  const I ends = s.releasing & (released < 0.0001f);
  s.level = s.alive ? next : s.level;
  s.attacking = s.attacking & ~peaked;
  s.alive = s.alive & ~ends;
  p.levels[j] = s.level;
  p.alive_at[j] = s.alive;

  const I due = s.alive & (s.countdown == 0);
  p.retune_at[j] = due;
  s.countdown = s.alive ? (due ? splat<I>(std::int32_t{15}) : s.countdown - 1) : s.countdown;
  p.cutoff_at[j] = s.cutoff;
  s.cutoff = s.alive ? (s.cutoff - s.target) * c.kg + s.target : s.cutoff;

  p.x[j] = splat<F>(0.0f);
}

// One or two oscillators over a prepared run, two side by side so that their phase chains overlap:
// x[j] gains wave(phase) × level of each in turn, then the phases move on (lanes that are free at
// sample j keep their phases). A voice that begins starts at phase 0 with its own increments; a run
// with one takes every step correction.
template <bool with_events, presets::Waveform a, presets::Waveform... b, class F, class I>
LANES_INLINE void oscillator_pass(Prepared<F, I>& p, F& phase_a, F& dt_a, const F& new_dt_a, float level_a,
                                  F& phase_b, F& dt_b, const F& new_dt_b, float level_b) noexcept {
  auto advance = [&](F& phase, const F& dt, const I& alive) LANES_INLINE_LAMBDA {
    const F moved = phase + dt;
    phase = alive ? (moved >= 1.0f ? moved - 1.0f : moved) : phase;
  };
  const bool restarts = with_events && p.starts;
  const bool corrected_a = restarts || needs_correction<a>(phase_a, dt_a, p.alive_at[0], p.count);
  bool corrected_b = false;
  if constexpr (sizeof...(b) == 1)
    corrected_b = restarts || needs_correction<b...>(phase_b, dt_b, p.alive_at[0], p.count);
  for (std::size_t j = 0; j < p.count; ++j) {
    if constexpr (with_events) {
      if (restarts) {
        const I started = p.started[j];
        phase_a = started ? splat<F>(0.0f) : phase_a;
        dt_a = started ? new_dt_a : dt_a;
        if constexpr (sizeof...(b) == 1) {
          phase_b = started ? splat<F>(0.0f) : phase_b;
          dt_b = started ? new_dt_b : dt_b;
        }
      }
    }
    F x = p.x[j] + wave_sample<a>(phase_a, dt_a, corrected_a) * level_a;
    advance(phase_a, dt_a, p.alive_at[j]);
    if constexpr (sizeof...(b) == 1) {
      x = x + wave_sample<b...>(phase_b, dt_b, corrected_b) * level_b;
      advance(phase_b, dt_b, p.alive_at[j]);
    }
    p.x[j] = x;
  }
}

// The preset's oscillators over a prepared run: the first two together, a third after them.
template <bool with_events, class F, class I>
LANES_INLINE void oscillators(Prepared<F, I>& p, LaneState<F, I>& s, const LaneConstants& c,
                              const EventState<F, I>& e) noexcept {
  if (c.oscillators == 0) return;
  with_wave(c.waves[0], [&](auto first) LANES_INLINE_LAMBDA {
    if (c.oscillators == 1)
      return oscillator_pass<with_events, first.value>(p, s.phase0, s.increment0, e.increment0, c.levels[0],
                                                       s.phase1, s.increment1, e.increment1, 0.0f);
    with_wave(c.waves[1], [&](auto second) LANES_INLINE_LAMBDA {
      oscillator_pass<with_events, first.value, second.value>(p, s.phase0, s.increment0, e.increment0, c.levels[0],
                                                              s.phase1, s.increment1, e.increment1, c.levels[1]);
    });
  });
  if (c.oscillators > 2)
    with_wave(c.waves[2], [&](auto third) LANES_INLINE_LAMBDA {
      oscillator_pass<with_events, third.value>(p, s.phase2, s.increment2, e.increment2, c.levels[2], s.phase1,
                                                s.increment1, e.increment1, 0.0f);
    });
}

// The filter retunes of a prepared run: every lane's coefficients at once from its cutoff at its
// retune sample (a lane that is not due in the run gets some coefficients that are never read).
template <std::size_t width, class F, class I>
LANES_INLINE void retune(const Prepared<F, I>& p, const LaneConstants& c, VoiceLanes::Row (&fresh)[5]) noexcept {
  alignas(64) VoiceLanes::Row cutoffs{};
  bool due = false;
  for (std::size_t l = 0; l < width; ++l) {
    const auto j = static_cast<std::size_t>(p.due_at[l]);
    if (j < p.count) cutoffs[l] = p.cutoff_at[j][l], due = true;
  }
  if (!due) return;  // a short last run, or the empty one after it: nothing is read
  const LowpassOf<F> q = lowpass_coefficients(load<F>(cutoffs), c.two_q, c.sample_rate);
  store(fresh[0], q.b0), store(fresh[1], q.b1), store(fresh[2], q.b2), store(fresh[3], q.a1), store(fresh[4], q.a2);
}

// One sample of the filter (with the run's new coefficients from the lane's retune sample on; a
// voice that begins, with its own and an empty memory) and the lanes' shares into the frame's sums.
template <bool with_events, class F, class I>
LANES_INLINE void filter_sample(LaneState<F, I>& s, const Prepared<F, I>& p, const F (&fresh)[5],
                                const EventState<F, I>& e, float* frame, std::size_t j) noexcept {
  const I due = p.retune_at[j];
  s.b0 = due ? fresh[0] : s.b0;
  s.b1 = due ? fresh[1] : s.b1;
  s.b2 = due ? fresh[2] : s.b2;
  s.a1 = due ? fresh[3] : s.a1;
  s.a2 = due ? fresh[4] : s.a2;
  if constexpr (with_events) {
    if (p.starts) {
      const I started = p.started[j];
      s.b0 = started ? e.b0 : s.b0;
      s.b1 = started ? e.b1 : s.b1;
      s.b2 = started ? e.b2 : s.b2;
      s.a1 = started ? e.a1 : s.a1;
      s.a2 = started ? e.a2 : s.a2;
      s.z1 = started ? splat<F>(0.0f) : s.z1;
      s.z2 = started ? splat<F>(0.0f) : s.z2;
      s.velocity_gain = started ? e.velocity_gain : s.velocity_gain;
    }
  }
  const F xj = p.x[j];
  const F y = s.b0 * xj + s.z1;
  const F next_z1 = s.b1 * xj - s.a1 * y + s.z2;
  const F next_z2 = s.b2 * xj - s.a2 * y;
  s.z1 = p.alive_at[j] ? next_z1 : s.z1;
  s.z2 = p.alive_at[j] ? next_z2 : s.z2;
  add_to_frame(frame, p.alive_at[j] ? p.levels[j] * y * s.velocity_gain : splat<F>(0.0f));
}

// The call goes in runs of up to 16 samples. Each run is first prepared (envelope and glide, then
// the oscillators), its retunes computed, then filtered; the loop filters one run while it prepares
// the envelope and glide of the next, so that the chains of dependent steps of the two overlap
// instead of waiting on each other.
template <std::size_t width, bool with_events>
LANES_INLINE void render_call(VoiceLanes& lanes, std::size_t first_lane, const LaneConstants& c,
                              const LaneEvents* events, float* sums, std::size_t frames) noexcept {
  using F = typename Vectors<width>::Floats;
  using I = typename Vectors<width>::Ints;
  const I attack = splat<I>(static_cast<std::int32_t>(VoiceStage::Attack));
  const I decay = splat<I>(static_cast<std::int32_t>(VoiceStage::Decay));
  const I release = splat<I>(static_cast<std::int32_t>(VoiceStage::Release));
  LaneState<F, I> s;
  const std::size_t at = first_lane;
  s.level = load<F>(lanes.level, at), s.cutoff = load<F>(lanes.cutoff, at);
  s.target = load<F>(lanes.target_cutoff, at), s.velocity_gain = load<F>(lanes.velocity_gain, at);
  s.b0 = load<F>(lanes.b0, at), s.b1 = load<F>(lanes.b1, at), s.b2 = load<F>(lanes.b2, at);
  s.a1 = load<F>(lanes.a1, at), s.a2 = load<F>(lanes.a2, at);
  s.z1 = load<F>(lanes.z1, at), s.z2 = load<F>(lanes.z2, at);
  s.phase0 = load<F>(lanes.phases[0], at), s.phase1 = load<F>(lanes.phases[1], at);
  s.phase2 = load<F>(lanes.phases[2], at);
  s.increment0 = load<F>(lanes.increments[0], at), s.increment1 = load<F>(lanes.increments[1], at);
  s.increment2 = load<F>(lanes.increments[2], at);
  s.countdown = load<I>(lanes.countdown, at), s.alive = load<I>(lanes.alive, at);
  const I stage = load<I>(lanes.stage, at);
  s.attacking = stage == attack;
  s.releasing = stage == release;
  EventState<F, I> e{};
  if constexpr (with_events) {
    const LaneEvents& ev = *events;
    e.start_at = load<I>(ev.start_at, at), e.release_at = load<I>(ev.release_at, at);
    e.cutoff = load<F>(ev.cutoff, at), e.target = load<F>(ev.target_cutoff, at);
    e.velocity_gain = load<F>(ev.velocity_gain, at);
    // A voice's first sample retunes from its start cutoff: every lane's at once.
    const LowpassOf<F> first = lowpass_coefficients(e.cutoff, c.two_q, c.sample_rate);
    e.b0 = first.b0, e.b1 = first.b1, e.b2 = first.b2, e.a1 = first.a1, e.a2 = first.a2;
    e.increment0 = load<F>(ev.increments[0], at), e.increment1 = load<F>(ev.increments[1], at);
    e.increment2 = load<F>(ev.increments[2], at);
  }

  Prepared<F, I> runs[2];
  // Each run's new coefficients; a lane's entry is read only in the run that wrote it.
  alignas(64) VoiceLanes::Row fresh[5] = {};
  auto begin_run = [&](Prepared<F, I>& p, std::size_t first) LANES_INLINE_LAMBDA {
    p.first = first;
    p.count = first < frames ? std::min(run, frames - first) : 0;
    store(p.due_at, s.countdown);
    if constexpr (with_events) {
      const auto from = static_cast<std::int32_t>(first), to = static_cast<std::int32_t>(first + p.count);
      p.starts = any((e.start_at >= from) & (e.start_at < to));
    }
  };

  begin_run(runs[0], 0);
  for (std::size_t j = 0; j < runs[0].count; ++j) prepare_sample<with_events>(s, c, e, runs[0], j);
  oscillators<with_events>(runs[0], s, c, e);
  retune<width>(runs[0], c, fresh);
  for (std::size_t first = 0, current = 0; first < frames; first += run, current ^= 1) {
    const Prepared<F, I>& now = runs[current];
    Prepared<F, I>& next = runs[current ^ 1];
    F coefficients[5];
    for (std::size_t k = 0; k < 5; ++k) coefficients[k] = load<F>(fresh[k]);
    begin_run(next, first + run);
    // Only the last run can be short, so the next run is never longer than this one.
    std::size_t j = 0;
    for (; j < next.count; ++j) {
      prepare_sample<with_events>(s, c, e, next, j);
      filter_sample<with_events>(s, now, coefficients, e, sums + (first + j) * sum_width, j);
    }
    for (; j < now.count; ++j) filter_sample<with_events>(s, now, coefficients, e, sums + (first + j) * sum_width, j);
    oscillators<with_events>(next, s, c, e);
    retune<width>(next, c, fresh);
  }

  store(lanes.level, s.level, at), store(lanes.cutoff, s.cutoff, at);
  store(lanes.b0, s.b0, at), store(lanes.b1, s.b1, at), store(lanes.b2, s.b2, at);
  store(lanes.a1, s.a1, at), store(lanes.a2, s.a2, at);
  store(lanes.z1, s.z1, at), store(lanes.z2, s.z2, at);
  store(lanes.phases[0], s.phase0, at), store(lanes.phases[1], s.phase1, at), store(lanes.phases[2], s.phase2, at);
  store(lanes.countdown, s.countdown, at);
  store(lanes.stage, I(s.releasing ? release : (s.attacking ? attack : decay)), at);
  store(lanes.alive, s.alive, at);
  if constexpr (with_events) {
    store(lanes.target_cutoff, s.target, at), store(lanes.velocity_gain, s.velocity_gain, at);
    store(lanes.increments[0], s.increment0, at), store(lanes.increments[1], s.increment1, at);
    store(lanes.increments[2], s.increment2, at);
  }
}

// A call with or without events.
template <std::size_t width>
LANES_INLINE void render_width(VoiceLanes& lanes, std::size_t first_lane, const LaneConstants& c,
                              const LaneEvents* events, float* sums, std::size_t frames) noexcept {
  if (events) render_call<width, true>(lanes, first_lane, c, events, sums, frames);
  else render_call<width, false>(lanes, first_lane, c, events, sums, frames);
}

// The kernel for each processor level. With AVX-512 sixteen lanes go as one vector when both
// halves have voices (a lone half's spare lanes would cost as much as sounding ones); the others
// run the high half after the low one, which adds the shares in the same order, so every version
// gives the same samples.
__attribute__((target("arch=x86-64-v4"))) void render_avx512(VoiceLanes& lanes, LaneHalves halves,
                                                              const LaneConstants& constants,
                                                              const LaneEvents* events, float* sums,
                                                              std::size_t frames) noexcept {
  if (halves == (low_half | high_half)) render_width<16>(lanes, 0, constants, events, sums, frames);
  else if (halves == low_half) render_width<8>(lanes, 0, constants, events, sums, frames);
  else if (halves == high_half) render_width<8>(lanes, 8, constants, events, sums, frames);
}

__attribute__((target("avx2"))) void render_avx2(VoiceLanes& lanes, LaneHalves halves,
                                                 const LaneConstants& constants, const LaneEvents* events,
                                                 float* sums, std::size_t frames) noexcept {
  if (halves & low_half) render_width<8>(lanes, 0, constants, events, sums, frames);
  if (halves & high_half) render_width<8>(lanes, 8, constants, events, sums, frames);
}

void render_baseline(VoiceLanes& lanes, LaneHalves halves, const LaneConstants& constants,
                     const LaneEvents* events, float* sums, std::size_t frames) noexcept {
  if (halves & low_half) render_width<8>(lanes, 0, constants, events, sums, frames);
  if (halves & high_half) render_width<8>(lanes, 8, constants, events, sums, frames);
}

// One frame's sample, as `mix_down_rt` adds it up.
float frame_sample(const float* sums, float scale) noexcept {
  const float sum = ((sums[0] + sums[4]) + (sums[2] + sums[6])) + ((sums[1] + sums[5]) + (sums[3] + sums[7]));
  return std::clamp(sum * scale, -1.0f, 1.0f);
}

struct Kernels {
  std::array<LaneKernel, 3> list{};
  std::size_t count = 0;
};

// The features x86-64-v4 promises past AVX2, asked one by one: not every compiler knows the level's
// name here, and every processor with these has the rest of the level too.
bool has_x86_64_v4() noexcept {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512cd");
}

Kernels kernels_here() noexcept {
  __builtin_cpu_init();
  Kernels found;
  if (has_x86_64_v4()) found.list[found.count++] = render_avx512;
  if (__builtin_cpu_supports("avx2")) found.list[found.count++] = render_avx2;
  found.list[found.count++] = render_baseline;
  return found;
}

// Chosen while the program loads, before any thread renders.
const Kernels kernels = kernels_here();

}  // namespace

std::span<const LaneKernel> lane_kernels() noexcept { return std::span(kernels.list).first(kernels.count); }

LaneHalves sounding_halves(const VoiceLanes& lanes) noexcept {
  std::int32_t low = 0, high = 0;
  for (std::size_t l = 0; l < 8; ++l) low |= lanes.alive[l], high |= lanes.alive[l + 8];
  return (low != 0 ? low_half : 0) | (high != 0 ? high_half : 0);
}

void render_lanes_rt(VoiceLanes& lanes, LaneHalves halves, const LaneConstants& constants, const LaneEvents* events,
                     float* sums, std::size_t frames) noexcept {
  kernels.list[0](lanes, halves, constants, events, sums, frames);
}

void mix_down_rt(const float* sums, std::size_t frames, float scale, float* out) noexcept {
  static_assert(sum_width == 8);
  using Four = dsp::Floats4;
  std::size_t i = 0;
  // Four frames at a time: each row's halves added (s_k + s_k+4), then the four rows turned into
  // columns so that the pairs of pairs add across frames, in the same order as one frame alone.
  for (; i + 4 <= frames; i += 4) {
    Four halves[4];
    for (std::size_t r = 0; r < 4; ++r) {
      const float* row = sums + (i + r) * sum_width;
      halves[r] = dsp::load4(row) + dsp::load4(row + 4);
    }
    const Four low01 = __builtin_shufflevector(halves[0], halves[1], 0, 4, 1, 5);
    const Four high01 = __builtin_shufflevector(halves[0], halves[1], 2, 6, 3, 7);
    const Four low23 = __builtin_shufflevector(halves[2], halves[3], 0, 4, 1, 5);
    const Four high23 = __builtin_shufflevector(halves[2], halves[3], 2, 6, 3, 7);
    const Four pairs01 = low01 + high01;  // frames 0, 1: (v0 + v2), then (v1 + v3)
    const Four pairs23 = low23 + high23;
    const Four sum = __builtin_shufflevector(pairs01, pairs23, 0, 1, 4, 5) +
                     __builtin_shufflevector(pairs01, pairs23, 2, 3, 6, 7);
    Four y = sum * scale;
    y = y < -1.0f ? Four{} - 1.0f : (1.0f < y ? Four{} + 1.0f : y);
    dsp::store4(out + i, y);
  }
  for (; i < frames; ++i) out[i] = frame_sample(sums + i * sum_width, scale);
}

}  // namespace native_engine::synth
