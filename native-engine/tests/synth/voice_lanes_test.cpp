#include "synth/voice_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "synth/synth.hpp"
#include "support/alloc_guard.hpp"

namespace synth = native_engine::synth;
namespace presets = native_engine::presets;
using synth::Command;
using synth::Synth;
using synth::SynthVoice;
using synth::VoiceStage;

namespace {

// How far the lanes may stray from the voice-by-voice form: the sine polynomial is within 5e-7
// of libm per oscillator, and the filter and the mix carry that into the output.
constexpr float sine_bound = 1e-5f;

// The lanes add a frame's voices in another order than voice by voice, which moves the last bits
// of a sum of up to 48 shares.
constexpr float order_bound = 1e-6f;

constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;

// ---- the plain scalar twin: the synth's render voice by voice, sample by sample, with libm's sine
// for the oscillators and the synth's own low-pass coefficients (held to the cookbook below) ----

using Voices = std::array<SynthVoice, Synth::voice_count>;

float blep(float t, float dt) {
  if (t < dt) {
    const float x = t / dt;
    return 2.0f * x - x * x - 1.0f;
  }
  if (t > 1.0f - dt) {
    const float x = (t - 1.0f) / dt;
    return x * x + 2.0f * x + 1.0f;
  }
  return 0.0f;
}

float wave_value(presets::Waveform wave, float t, float dt) {
  switch (wave) {
    case presets::Waveform::Sine:
      return std::sin(two_pi * t);
    case presets::Waveform::Triangle:
      return 1.0f - 4.0f * std::fabs(t - 0.5f);
    case presets::Waveform::Saw:
      return (2.0f * t - 1.0f) - blep(t, dt);
    case presets::Waveform::Square: {
      const float half = t + 0.5f >= 1.0f ? t + 0.5f - 1.0f : t + 0.5f;
      return (t < 0.5f ? 1.0f : -1.0f) + blep(t, dt) - blep(half, dt);
    }
  }
  return 0.0f;
}

void set_lowpass(SynthVoice& v, float cutoff, float two_q, float sr) {
  const synth::Lowpass q = synth::lowpass(cutoff, two_q, sr);
  v.b0 = q.b0, v.b1 = q.b1, v.b2 = q.b2, v.a1 = q.a1, v.a2 = q.a2;
}

// Mono output, one value per frame.
std::vector<float> twin_render(Voices& voices, const Synth& s, std::size_t frames) {
  const presets::SynthPreset& p = presets::table[s.preset()];
  const float sr = s.sample_rate();
  const float bend = std::pow(2.0f, s.bend_cents() / 1200.0f);
  const float attack_step = 1.0f / std::max(p.attack * sr, 1.0f);
  const float kd = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.0001f) * sr));
  const float kr = std::exp(-1.0f / (std::max(p.release / 4.0f, 0.0001f) * sr));
  const float kg = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.01f) * sr));
  const float two_q = 2.0f * std::pow(10.0f, p.resonance / 20.0f);
  for (SynthVoice& v : voices) {
    if (!v.active) continue;
    const float f = 440.0f * std::pow(2.0f, (static_cast<float>(v.note) - 69.0f) / 12.0f) * bend;
    for (std::size_t k = 0; k < p.oscillator_count; ++k) {
      const float m = p.oscillators[k].ratio * std::pow(2.0f, p.oscillators[k].detune / 1200.0f);
      const float increment = f * m / sr;
      v.increments[k] = std::isnan(increment) ? 0.49f : std::min(increment, 0.49f);
    }
  }
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (SynthVoice& v : voices) {
      if (!v.active) continue;
      if (v.stage == VoiceStage::Release) {
        v.level *= kr;
        if (v.level < 0.0001f) {
          v.active = false;
          continue;
        }
      } else if (v.stage == VoiceStage::Decay) {
        v.level = (v.level - p.sustain) * kd + p.sustain;
      } else {
        v.level += attack_step;
        if (v.level >= 1.0f) {
          v.level = 1.0f;
          v.stage = VoiceStage::Decay;
        }
      }
      if (v.retune_countdown > 0) {
        --v.retune_countdown;
      } else {
        set_lowpass(v, v.cutoff, two_q, sr);
        v.retune_countdown = 15;
      }
      v.cutoff = (v.cutoff - v.target_cutoff) * kg + v.target_cutoff;
      float x = 0.0f;
      for (std::size_t k = 0; k < p.oscillator_count; ++k) {
        x += wave_value(p.oscillators[k].wave, v.phases[k], v.increments[k]) * p.oscillators[k].level;
        const float next = v.phases[k] + v.increments[k];
        v.phases[k] = next >= 1.0f ? next - 1.0f : next;
      }
      const float y = v.b0 * x + v.z1;
      v.z1 = v.b1 * x - v.a1 * y + v.z2;
      v.z2 = v.b2 * x - v.a2 * y;
      sum += v.level * y * v.velocity_gain;
    }
    out[i] = std::clamp(sum * s.volume() * 0.5f, -1.0f, 1.0f);
  }
  return out;
}

Voices copy_of(const Synth& s) {
  Voices voices;
  std::ranges::copy(s.voices(), voices.begin());
  return voices;
}

bool has_sine(std::size_t preset) {
  const presets::SynthPreset& p = presets::table[preset];
  return std::any_of(p.oscillators.begin(), p.oscillators.begin() + p.oscillator_count,
                     [](const presets::SynthOscillator& o) { return o.wave == presets::Waveform::Sine; });
}

float max_difference(std::span<const float> a, std::span<const float> b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// A synth of the preset in a busy state: voices in every stage, some about to end, a pitch bend.
Synth busy_synth(std::size_t preset) {
  Synth s(48000.0f);
  s.apply(Command{Command::SetPreset{preset}});
  s.apply(Command{Command::SetVolume{1.0f}});
  std::vector<float> out(2 * 777);
  for (std::uint8_t i = 0; i < 40; ++i) {
    s.note_on(static_cast<std::uint8_t>(30 + i), static_cast<std::uint8_t>(40 + 2 * i));
    if (i % 3 == 0) s.render(std::span(out).first(2 * (1 + 37 * i % 500)), 2);
    if (i % 4 == 1) s.note_off(static_cast<std::uint8_t>(30 + i / 2));
  }
  const std::uint8_t bend[] = {0xE0, 0x11, 0x48};
  s.handle_midi(bend);
  return s;
}

}  // namespace

// The coefficients against the cookbook's formula in double precision, whose response they must
// give: at low cutoffs the numerators are tiny, and a float 1 − cos w would lose most of their
// digits.
TEST(VoiceLanes, LowpassMatchesTheCookbookFormula) {
  for (const float two_q : {0.5f, 2.8f, 20.0f})
    for (const float cutoff : {1.0f, 10.0f, 55.0f, 420.0f, 5000.0f, 18000.0f, 21600.0f, 30000.0f}) {
      SCOPED_TRACE(testing::Message() << cutoff << " Hz, 2Q " << two_q);
      const double f = std::clamp(static_cast<double>(cutoff), 10.0, 0.45 * 48000.0);
      const double w = 2.0 * std::numbers::pi * f / 48000.0;
      const double alpha = std::sin(w) / two_q, a0 = 1.0 + alpha;
      const double b0 = (1.0 - std::cos(w)) / 2.0 / a0, a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
      const synth::Lowpass q = synth::lowpass(cutoff, two_q, 48000.0f);
      EXPECT_NEAR(q.b0, b0, 4e-6 * b0);
      EXPECT_EQ(q.b1, 2.0f * q.b0);
      EXPECT_EQ(q.b2, q.b0);
      EXPECT_NEAR(q.a1, a1, 1e-6);
      EXPECT_NEAR(q.a2, a2, 1e-6);
    }
}

// Block by block, from the same voices: presets without a sine oscillator give the very voice
// states of the twin and its samples but for the order of the sum; the others stay within the
// sine's bound.
TEST(VoiceLanes, SynthMatchesItsScalarTwinBlockByBlock) {
  for (std::size_t preset = 0; preset < presets::preset_count; ++preset) {
    SCOPED_TRACE(presets::table[preset].name);
    Synth s = busy_synth(preset);
    for (const std::size_t frames : {1u, 7u, 16u, 129u, 256u, 300u, 4096u}) {
      Voices twin = copy_of(s);
      const std::vector<float> expected = twin_render(twin, s, frames);
      std::vector<float> out(frames);
      {
        test_support::AllocGuard guard;
        s.render(out, 1);
      }
      EXPECT_LE(max_difference(out, expected), has_sine(preset) ? sine_bound : order_bound) << frames << " frames";
      const auto voices = s.voices();
      for (std::size_t i = 0; i < Synth::voice_count; ++i) {
        const SynthVoice& got = voices[i];
        EXPECT_EQ(got.active, twin[i].active) << "voice " << i;
        EXPECT_EQ(got.stage, twin[i].stage) << "voice " << i;
        EXPECT_EQ(got.level, twin[i].level) << "voice " << i;
        EXPECT_EQ(got.cutoff, twin[i].cutoff) << "voice " << i;
        EXPECT_EQ(got.retune_countdown, twin[i].retune_countdown) << "voice " << i;
        EXPECT_EQ(got.phases, twin[i].phases) << "voice " << i;
        EXPECT_EQ(got.b0, twin[i].b0) << "voice " << i;
        if (!has_sine(preset)) {
          EXPECT_EQ(got.z1, twin[i].z1) << "voice " << i;
          EXPECT_EQ(got.z2, twin[i].z2) << "voice " << i;
        }
      }
      // Some notes start and end between blocks.
      s.note_on(static_cast<std::uint8_t>(60 + frames % 12), 100);
      s.note_off(static_cast<std::uint8_t>(40 + frames % 20));
    }
  }
}

// The oscillators leave out their step corrections for runs where every one is zero; extreme
// pitches (an increment past a quarter cycle, where the square's two corrections overlap, and a
// slow one) and a full bend must still give the twin's phases, levels and samples.
TEST(VoiceLanes, ExtremePitchesMatchTheTwin) {
  for (std::size_t preset = 0; preset < presets::preset_count; ++preset) {
    SCOPED_TRACE(presets::table[preset].name);
    Synth s(48000.0f);
    s.apply(Command{Command::SetPreset{preset}});
    s.apply(Command{Command::SetVolume{1.0f}});
    const std::uint8_t bend_up[] = {0xE0, 0x7F, 0x7F};
    s.handle_midi(bend_up);
    for (const std::uint8_t note : {0, 1, 23, 96, 110, 119, 127}) s.note_on(note, 127);
    for (const std::size_t frames : {5u, 16u, 33u, 700u}) {
      Voices twin = copy_of(s);
      const std::vector<float> expected = twin_render(twin, s, frames);
      std::vector<float> out(frames);
      s.render(out, 1);
      EXPECT_LE(max_difference(out, expected), has_sine(preset) ? sine_bound : order_bound) << frames << " frames";
      for (std::size_t i = 0; i < Synth::voice_count; ++i) {
        EXPECT_EQ(s.voices()[i].phases, twin[i].phases) << "voice " << i;
        EXPECT_EQ(s.voices()[i].level, twin[i].level) << "voice " << i;
        if (!has_sine(preset)) {
          EXPECT_EQ(s.voices()[i].z1, twin[i].z1) << "voice " << i;
        }
      }
    }
  }
}

// A voice keeps its slot while it sounds, so free slots lie between sounding ones: a bank with only
// its high half sounding, one with a single voice. The synth still gives the twin's voices, and a
// new note takes the first free slot.
TEST(VoiceLanes, FreeSlotsBetweenVoicesMatchTheTwin) {
  Synth s(48000.0f);
  s.apply(Command{Command::SetPreset{*presets::preset_index("lead")}});  // no sine: states match exactly
  s.apply(Command{Command::SetVolume{1.0f}});
  auto kept = [](std::size_t slot) { return (slot >= 9 && slot <= 16) || slot >= 44; };
  for (std::uint8_t i = 0; i < Synth::voice_count; ++i) s.note_on(static_cast<std::uint8_t>(30 + i), 60);
  for (std::uint8_t i = 0; i < Synth::voice_count; ++i)
    if (!kept(i)) s.note_off(static_cast<std::uint8_t>(30 + i));
  std::vector<float> out(48000);
  s.render(out, 1);  // the released voices fall silent
  for (std::size_t i = 0; i < Synth::voice_count; ++i) ASSERT_EQ(s.voices()[i].active, kept(i)) << "slot " << i;

  for (const std::size_t frames : {1u, 16u, 300u}) {
    Voices twin = copy_of(s);
    const std::vector<float> expected = twin_render(twin, s, frames);
    std::vector<float> got(frames);
    s.render(got, 1);
    EXPECT_LE(max_difference(got, expected), order_bound) << frames << " frames";
    const auto voices = s.voices();
    for (std::size_t i = 0; i < Synth::voice_count; ++i) {
      EXPECT_EQ(voices[i].level, twin[i].level) << "slot " << i;
      EXPECT_EQ(voices[i].phases, twin[i].phases) << "slot " << i;
      EXPECT_EQ(voices[i].z1, twin[i].z1) << "slot " << i;
    }
  }
  s.note_on(100, 90);
  EXPECT_EQ(s.voices()[0].note, 100);
  EXPECT_EQ(s.active_voices(), 13u);
}

// Two seconds in one go, the twin running on its own: the difference does not grow past the bound.
TEST(VoiceLanes, SynthStaysWithinTheBoundOverALongRender) {
  for (std::size_t preset = 0; preset < presets::preset_count; ++preset) {
    SCOPED_TRACE(presets::table[preset].name);
    Synth s = busy_synth(preset);
    Voices twin = copy_of(s);
    const std::vector<float> expected = twin_render(twin, s, 96000);
    std::vector<float> out(96000);
    s.render(out, 1);
    EXPECT_LE(max_difference(out, expected), has_sine(preset) ? sine_bound : order_bound);
  }
}

// Each frame's sample is its partial sums added in pairs of pairs, scaled and clamped, whether the
// frame goes four at a time or alone; the values are chosen so that another order would round
// differently.
TEST(VoiceLanes, MixDownAddsEachFramesSumsInPairsOfPairs) {
  std::vector<float> sums;
  for (std::size_t i = 0; i < 11 * synth::sum_width; ++i)
    sums.push_back(static_cast<float>((i * 7919) % 101) * (i % 3 == 0 ? 1e-8f : -0.37f) + (i % 5 == 0 ? 3.0f : 0.0f));
  sums[5 * synth::sum_width + 2] = std::numeric_limits<float>::quiet_NaN();
  sums[6 * synth::sum_width + 7] = std::numeric_limits<float>::infinity();
  for (const std::size_t frames : {1u, 3u, 4u, 7u, 11u}) {
    std::vector<float> out(frames);
    synth::mix_down_rt(sums.data(), frames, 0.4f, out.data());
    for (std::size_t f = 0; f < frames; ++f) {
      const float* s = sums.data() + f * synth::sum_width;
      const float sum = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
      const float expected = std::clamp(sum * 0.4f, -1.0f, 1.0f);
      if (std::isnan(expected)) EXPECT_TRUE(std::isnan(out[f])) << frames << " frames, frame " << f;
      else EXPECT_EQ(out[f], expected) << frames << " frames, frame " << f;
    }
  }
}

// Every version of the kernel the processor runs (sixteen lanes as one vector, or two passes of
// eight) gives the same sums and voice states to the bit, from the same lanes, whichever halves
// of the bank sound, with voices beginning and ending inside the call or not.
TEST(VoiceLanes, EveryKernelVersionGivesTheSameSums) {
  const std::span<const synth::LaneKernel> kernels = synth::lane_kernels();
  ASSERT_GE(kernels.size(), 1u);
  for (const std::size_t preset : {std::size_t{3}, std::size_t{5}}) {
    const presets::SynthPreset& p = presets::table[preset];
    synth::LaneConstants constants;
    constants.attack_step = 1.0f / (p.attack * 48000.0f);
    constants.kd = std::exp(-1.0f / (p.decay / 3.0f * 48000.0f));
    constants.kr = std::exp(-1.0f / (p.release / 4.0f * 48000.0f));
    constants.kg = constants.kd;
    constants.sustain = p.sustain;
    constants.oscillators = p.oscillator_count;
    for (std::size_t k = 0; k < p.oscillator_count; ++k) {
      constants.waves[k] = p.oscillators[k].wave;
      constants.levels[k] = p.oscillators[k].level;
    }
    struct Sounding {
      std::size_t first, end;
    };
    for (const Sounding voices : {Sounding{0, 5}, Sounding{11, 14}, Sounding{0, 16}}) {
      synth::VoiceLanes start;
      for (std::size_t l = voices.first; l < voices.end; ++l) {
        const auto f = static_cast<float>(l);
        start.level[l] = 0.05f * f;
        start.cutoff[l] = 300.0f + 400.0f * f;
        start.target_cutoff[l] = 2000.0f;
        start.velocity_gain[l] = 0.5f;
        start.countdown[l] = static_cast<std::int32_t>(l % 16);
        start.stage[l] = static_cast<std::int32_t>(l % 3);
        start.alive[l] = -1;
        for (std::size_t k = 0; k < 3; ++k) {
          start.phases[k][l] = 0.07f * f;
          start.increments[k][l] = 0.001f + 0.03f * f * static_cast<float>(k + 1);
        }
      }
      // The same with a voice that begins in lane 2 and one released in the last sounding lane.
      synth::LaneEvents events;
      events.start_at[2] = 37;
      events.cutoff[2] = 4000.0f;
      events.target_cutoff[2] = 900.0f;
      events.velocity_gain[2] = 0.7f;
      for (std::size_t k = 0; k < 3; ++k) events.increments[k][2] = 0.011f * static_cast<float>(k + 1);
      events.release_at[voices.end - 1] = 150;
      const synth::LaneEvents* const choices[] = {nullptr, &events};
      for (const synth::LaneEvents* with : choices) {
        const synth::LaneHalves halves = synth::sounding_halves(start) | (with ? synth::low_half : 0);
        synth::VoiceLanes first = start;
        std::vector<float> first_sums(300 * synth::sum_width);
        kernels[0](first, halves, constants, with, first_sums.data(), 300);
        EXPECT_NE(first.phases, start.phases) << "the sounding lanes moved on";
        for (std::size_t v = 1; v < kernels.size(); ++v) {
          SCOPED_TRACE(testing::Message() << "version " << v << ", lanes " << voices.first << " to " << voices.end
                                          << (with ? ", with events" : ""));
          synth::VoiceLanes other = start;
          std::vector<float> sums(300 * synth::sum_width);
          kernels[v](other, halves, constants, with, sums.data(), 300);
          EXPECT_EQ(sums, first_sums);
          EXPECT_EQ(other.level, first.level);
          EXPECT_EQ(other.z1, first.z1);
          EXPECT_EQ(other.phases, first.phases);
          EXPECT_EQ(other.alive, first.alive);
          EXPECT_EQ(other.stage, first.stage);
        }
      }
    }
  }
}

TEST(VoiceLanes, RendersTheSameSamplesEveryTime) {
  for (std::size_t preset = 0; preset < presets::preset_count; ++preset) {
    Synth a = busy_synth(preset);
    Synth b = busy_synth(preset);
    std::vector<float> first(2 * 5000), second(2 * 5000);
    a.render(first, 2);
    b.render(second, 2);
    EXPECT_EQ(first, second) << presets::table[preset].name;
  }
}
