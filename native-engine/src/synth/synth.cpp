#include "synth/synth.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "synth/presets.hpp"

namespace native_engine::synth {

namespace {

constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;

// Frames mixed per pass: each voice runs a whole chunk at a time with its state in registers.
// The sum of a frame still adds the voices in slot order.
constexpr std::size_t chunk_frames = 128;

float two_q_of(float resonance_db) noexcept { return 2.0f * std::pow(10.0f, resonance_db / 20.0f); }

// The cookbook low-pass at a cutoff already clamped to [10, 0.45 × rate], with α = sin w / 2Q.
void set_lowpass(SynthVoice& v, float cutoff, float two_q, float sample_rate) noexcept {
  const float w = two_pi * cutoff / sample_rate;
  const float cos_w = std::cos(w);
  const float alpha = std::sin(w) / two_q;
  const float a0 = 1.0f + alpha;
  v.b0 = (1.0f - cos_w) / 2.0f / a0;
  v.b1 = (1.0f - cos_w) / a0;
  v.b2 = v.b0;
  v.a1 = -2.0f * cos_w / a0;
  v.a2 = (1.0f - alpha) / a0;
}

float filter_cutoff(float cutoff, float sample_rate) noexcept {
  return std::max(10.0f, std::min(cutoff, 0.45f * sample_rate));
}

// The polynomial band-limited step correction around a wrap of the phase.
float blep(float t, float dt) noexcept {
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

float wave_value(presets::Waveform wave, float t, float dt) noexcept {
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

}  // namespace

Synth::Synth(float sample_rate) noexcept : sample_rate_(sample_rate) {}

void Synth::set_sample_rate(float rate) noexcept {
  sample_rate_ = rate;
  hard_reset();
}

void Synth::hard_reset() noexcept {
  sustain_pedal_ = false;
  bend_cents_ = 0.0f;
  voices_.fill(SynthVoice{});
}

void Synth::apply(const Command& command) noexcept {
  const Command::Kind& kind = command.kind;
  if (const auto* on = std::get_if<Command::NoteOn>(&kind)) {
    note_on(on->pitch, on->velocity);
  } else if (const auto* off = std::get_if<Command::NoteOff>(&kind)) {
    note_off(off->pitch);
  } else if (const auto* preset = std::get_if<Command::SetPreset>(&kind)) {
    if (preset->index >= presets::preset_count) return;
    hard_reset();
    preset_ = preset->index;
  } else if (const auto* volume = std::get_if<Command::SetVolume>(&kind)) {
    const float v = volume->volume;
    volume_ = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN reads as silence
  } else if (std::holds_alternative<Command::AllNotesOff>(kind)) {
    hard_reset();
  }
}

bool Synth::handle_midi(std::span<const std::uint8_t> message) noexcept {
  if (message.size() < 2) return false;
  const std::uint8_t kind = message[0] >> 4;
  const std::uint8_t data1 = message[1];
  const std::uint8_t data2 = message.size() >= 3 ? message[2] : 0;
  switch (kind) {
    case 0x9:
      if (data2 > 0) {
        note_on(data1, data2);
        return true;
      }
      note_off(data1);
      return false;
    case 0x8:
      note_off(data1);
      return false;
    case 0xB:
      if (data1 == 64) {
        sustain_pedal_ = data2 > 63;
        if (!sustain_pedal_)
          for (SynthVoice& v : voices_)
            if (v.held) {
              v.held = false;
              v.stage = VoiceStage::Release;
            }
      } else if (data1 == 120 || data1 == 123) {
        hard_reset();
      }
      return false;
    case 0xE:
      bend_cents_ = (static_cast<float>(data2 * 128 + data1) - 8192.0f) / 8192.0f * 200.0f;
      return false;
    default:
      return false;
  }
}

std::size_t Synth::choose_voice(std::uint8_t note) const noexcept {
  for (std::size_t i = 0; i < voice_count; ++i)
    if (!voices_[i].active) return i;
  for (std::size_t i = 0; i < voice_count; ++i)
    if (voices_[i].note == note) return i;
  // The oldest voice that passes the test; ties go to the lower slot.
  auto oldest = [&](auto&& eligible) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < voice_count; ++i)
      if (eligible(voices_[i]) && (!best || voices_[i].age < voices_[*best].age)) best = i;
    return best;
  };
  if (auto i = oldest([](const SynthVoice& v) { return v.stage == VoiceStage::Release; })) return *i;
  if (auto i = oldest([](const SynthVoice& v) { return v.held; })) return *i;
  return *oldest([](const SynthVoice&) { return true; });
}

void Synth::note_on(std::uint8_t note, std::uint8_t velocity) noexcept {
  const presets::SynthPreset& p = presets::table[preset_];
  const float v = static_cast<float>(std::min<std::uint8_t>(velocity, 127)) / 127.0f;
  SynthVoice& voice = voices_[choose_voice(note)];

  voice.age = ++next_age_;
  voice.velocity_gain = std::pow(v, 1.5f);
  const float target = std::min((0.6f + 0.6f * v) * p.cutoff, 18000.0f);
  voice.target_cutoff = target;
  voice.cutoff = std::min(p.cutoff_ratio * target, 18000.0f);
  set_lowpass(voice, filter_cutoff(target, sample_rate_), two_q_of(p.resonance), sample_rate_);
  voice.retune_countdown = 0;  // the first sample recomputes the filter from the start cutoff
  voice.phases = {};
  voice.increments = {};
  voice.level = 0.0f;
  voice.z1 = voice.z2 = 0.0f;
  voice.note = note;
  voice.stage = VoiceStage::Attack;
  voice.active = true;
  voice.held = false;
}

void Synth::note_off(std::uint8_t note) noexcept {
  for (SynthVoice& v : voices_) {
    if (!v.active || v.note != note || v.stage == VoiceStage::Release) continue;
    if (sustain_pedal_) v.held = true;
    else v.stage = VoiceStage::Release;
  }
}

std::size_t Synth::active_voices() const noexcept {
  return static_cast<std::size_t>(std::count_if(voices_.begin(), voices_.end(), [](const SynthVoice& v) { return v.active; }));
}

void Synth::render(std::span<float> out, std::size_t channels) noexcept {
  if (channels == 0) channels = 1;
  const std::size_t frames = (out.size() + channels - 1) / channels;
  const presets::SynthPreset& p = presets::table[preset_];
  const float sr = sample_rate_;

  // Values that depend only on the preset, the bend and the rate: once per call.
  const float bend = std::pow(2.0f, bend_cents_ / 1200.0f);
  const float attack_step = 1.0f / std::max(p.attack * sr, 1.0f);
  const float kd = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.0001f) * sr));
  const float kr = std::exp(-1.0f / (std::max(p.release / 4.0f, 0.0001f) * sr));
  const float kg = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.01f) * sr));
  const std::size_t oscillators = p.oscillator_count;
  std::array<float, 3> multipliers{};
  for (std::size_t k = 0; k < oscillators; ++k)
    multipliers[k] = p.oscillators[k].ratio * std::pow(2.0f, p.oscillators[k].detune / 1200.0f);
  for (SynthVoice& v : voices_) {
    if (!v.active) continue;
    const float f = 440.0f * std::pow(2.0f, (static_cast<float>(v.note) - 69.0f) / 12.0f) * bend;
    for (std::size_t k = 0; k < oscillators; ++k) {
      const float increment = f * multipliers[k] / sr;
      v.increments[k] = std::isnan(increment) ? 0.49f : std::min(increment, 0.49f);
    }
  }
  const float two_q = two_q_of(p.resonance);
  const float scale = volume_ * 0.5f;

  float mix[chunk_frames];
  for (std::size_t first = 0; first < frames; first += chunk_frames) {
    const std::size_t count = std::min(chunk_frames, frames - first);
    std::fill_n(mix, count, 0.0f);
    for (SynthVoice& v : voices_) {
      if (!v.active) continue;
      for (std::size_t i = 0; i < count; ++i) {
        if (v.stage == VoiceStage::Release) {
          v.level *= kr;
          if (v.level < 0.0001f) {
            v.active = false;  // free: its oscillators and filter stop here
            break;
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
          set_lowpass(v, filter_cutoff(v.cutoff, sr), two_q, sr);
          v.retune_countdown = 15;
        }
        v.cutoff = (v.cutoff - v.target_cutoff) * kg + v.target_cutoff;

        float x = 0.0f;
        for (std::size_t k = 0; k < oscillators; ++k) {
          const presets::SynthOscillator& o = p.oscillators[k];
          x += wave_value(o.wave, v.phases[k], v.increments[k]) * o.level;
          const float next = v.phases[k] + v.increments[k];
          v.phases[k] = next >= 1.0f ? next - 1.0f : next;
        }

        const float y = v.b0 * x + v.z1;
        v.z1 = v.b1 * x - v.a1 * y + v.z2;
        v.z2 = v.b2 * x - v.a2 * y;
        mix[i] += v.level * y * v.velocity_gain;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const float value = std::clamp(mix[i] * scale, -1.0f, 1.0f);
      float* frame = out.data() + (first + i) * channels;
      const std::size_t width = std::min(channels, out.size() - (first + i) * channels);
      std::fill_n(frame, width, value);
    }
  }
}

}  // namespace native_engine::synth
