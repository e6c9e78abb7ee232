#include "synth/synth.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "synth/presets.hpp"
#include "synth/voice_lanes.hpp"

namespace native_engine::synth {

namespace {

// Frames mixed per pass: the sounding voices run a whole chunk at a time, sixteen side by side,
// adding their shares into eight partial sums per frame; a frame's sum is then those in a fixed
// order.
constexpr std::size_t chunk_frames = 512;

float two_q_of(float resonance_db) noexcept { return 2.0f * std::pow(10.0f, resonance_db / 20.0f); }

// What a note-on would otherwise work out with std::pow each time, for every note byte and
// velocity: a lane with a note on every frame starts 48000 voices a second.
template <std::size_t size, class Value>
std::array<float, size> table_of(Value&& value) noexcept {
  std::array<float, size> table{};
  for (std::size_t i = 0; i < size; ++i) table[i] = value(static_cast<float>(i));
  return table;
}
const auto note_hz = table_of<256>([](float note) { return 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f); });
const auto velocity_gain_of = table_of<128>([](float velocity) { return std::pow(velocity / 127.0f, 1.5f); });

void set_lowpass(SynthVoice& v, const Lowpass& q) noexcept {
  v.b0 = q.b0, v.b1 = q.b1, v.b2 = q.b2, v.a1 = q.a1, v.a2 = q.a2;
}

}  // namespace

Synth::Synth() noexcept { hard_reset(); }

Synth::Synth(float sample_rate) noexcept : sample_rate_(sample_rate) { hard_reset(); }

void Synth::store(std::size_t slot, const SynthVoice& v) noexcept {
  VoiceLanes& lanes = bank_of(slot);
  const std::size_t l = slot % lane_count;
  lanes.level[l] = v.level;
  lanes.cutoff[l] = v.cutoff;
  lanes.target_cutoff[l] = v.target_cutoff;
  lanes.velocity_gain[l] = v.velocity_gain;
  lanes.b0[l] = v.b0, lanes.b1[l] = v.b1, lanes.b2[l] = v.b2, lanes.a1[l] = v.a1, lanes.a2[l] = v.a2;
  lanes.z1[l] = v.z1, lanes.z2[l] = v.z2;
  for (std::size_t k = 0; k < 3; ++k) {
    lanes.phases[k][l] = v.phases[k];
    lanes.increments[k][l] = v.increments[k];
  }
  lanes.countdown[l] = static_cast<std::int32_t>(v.retune_countdown);
  lanes.stage[l] = static_cast<std::int32_t>(v.stage);
  lanes.alive[l] = v.active ? -1 : 0;
  tags_[slot] = SlotTag{v.age, v.note, v.held};
}

std::array<SynthVoice, Synth::voice_count> Synth::voices() const noexcept {
  std::array<SynthVoice, voice_count> all;
  for (std::size_t slot = 0; slot < voice_count; ++slot) {
    const VoiceLanes& lanes = bank_of(slot);
    const std::size_t l = slot % lane_count;
    SynthVoice& v = all[slot];
    v.age = tags_[slot].age;
    v.velocity_gain = lanes.velocity_gain[l];
    for (std::size_t k = 0; k < 3; ++k) {
      v.phases[k] = lanes.phases[k][l];
      v.increments[k] = lanes.increments[k][l];
    }
    v.level = lanes.level[l];
    v.target_cutoff = lanes.target_cutoff[l];
    v.cutoff = lanes.cutoff[l];
    v.retune_countdown = static_cast<std::uint32_t>(lanes.countdown[l]);
    v.b0 = lanes.b0[l], v.b1 = lanes.b1[l], v.b2 = lanes.b2[l], v.a1 = lanes.a1[l], v.a2 = lanes.a2[l];
    v.z1 = lanes.z1[l], v.z2 = lanes.z2[l];
    v.note = tags_[slot].note;
    v.stage = static_cast<VoiceStage>(lanes.stage[l]);
    v.active = lanes.alive[l] != 0;
    v.held = tags_[slot].held;
  }
  return all;
}

void Synth::set_sample_rate(float rate) noexcept {
  sample_rate_ = rate;
  hard_reset();
}

void Synth::hard_reset() noexcept {
  sustain_pedal_ = false;
  bend_cents_ = 0.0f;
  for (std::size_t slot = 0; slot < voice_count; ++slot) store(slot, SynthVoice{});
  tuning_stale_ = true;
}

void Synth::retune() noexcept {
  const presets::SynthPreset& p = presets::table[preset_];
  const float sr = sample_rate_;
  Tuning& t = tuning_;
  t.bend = std::pow(2.0f, bend_cents_ / 1200.0f);
  const std::size_t oscillators = p.oscillator_count;
  t.multipliers = {};
  for (std::size_t k = 0; k < oscillators; ++k)
    t.multipliers[k] = p.oscillators[k].ratio * std::pow(2.0f, p.oscillators[k].detune / 1200.0f);
  LaneConstants& lanes = t.lanes;
  lanes = LaneConstants{};
  lanes.attack_step = 1.0f / std::max(p.attack * sr, 1.0f);
  lanes.kd = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.0001f) * sr));
  lanes.kr = std::exp(-1.0f / (std::max(p.release / 4.0f, 0.0001f) * sr));
  lanes.kg = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.01f) * sr));
  lanes.sustain = p.sustain;
  lanes.two_q = two_q_of(p.resonance);
  lanes.sample_rate = sr;
  lanes.oscillators = oscillators;
  for (std::size_t k = 0; k < oscillators; ++k) {
    lanes.waves[k] = p.oscillators[k].wave;
    lanes.levels[k] = p.oscillators[k].level;
  }
  tuning_stale_ = false;
  for (std::size_t slot = 0; slot < voice_count; ++slot)
    if (sounds(slot)) tune(slot);
}

void Synth::tune(std::size_t slot) noexcept {
  const float sr = sample_rate_;
  const float f = note_hz[tags_[slot].note] * tuning_.bend;
  VoiceLanes& lanes = bank_of(slot);
  for (std::size_t k = 0; k < tuning_.lanes.oscillators; ++k) {
    const float increment = f * tuning_.multipliers[k] / sr;
    lanes.increments[k][slot % lane_count] = std::isnan(increment) ? 0.49f : std::min(increment, 0.49f);
  }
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
    tuning_stale_ = true;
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
          for (std::size_t slot = 0; slot < voice_count; ++slot)
            if (tags_[slot].held) {
              tags_[slot].held = false;
              set_stage(slot, VoiceStage::Release);
            }
      } else if (data1 == 120 || data1 == 123) {
        hard_reset();
      }
      return false;
    case 0xE:
      bend_cents_ = (static_cast<float>(data2 * 128 + data1) - 8192.0f) / 8192.0f * 200.0f;
      tuning_stale_ = true;
      return false;
    default:
      return false;
  }
}

std::size_t Synth::choose_voice(std::uint8_t note) const noexcept {
  for (const VoiceLanes& bank : banks_)
    for (std::size_t l = 0; l < lane_count; ++l)
      if (bank.alive[l] == 0) return static_cast<std::size_t>(&bank - banks_.data()) * lane_count + l;
  for (std::size_t i = 0; i < voice_count; ++i)
    if (tags_[i].note == note) return i;
  // The oldest voice that passes the test; ties go to the lower slot.
  auto oldest = [&](auto&& eligible) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < voice_count; ++i)
      if (eligible(i) && (!best || tags_[i].age < tags_[*best].age)) best = i;
    return best;
  };
  if (auto i = oldest([&](std::size_t slot) { return stage_of(slot) == VoiceStage::Release; })) return *i;
  if (auto i = oldest([&](std::size_t slot) { return tags_[slot].held; })) return *i;
  return *oldest([](std::size_t) { return true; });
}

void Synth::note_on(std::uint8_t note, std::uint8_t velocity) noexcept {
  if (tuning_stale_) retune();
  const presets::SynthPreset& p = presets::table[preset_];
  const std::uint8_t played = std::min<std::uint8_t>(velocity, 127);
  const float v = static_cast<float>(played) / 127.0f;
  const std::size_t slot = choose_voice(note);

  SynthVoice voice;
  voice.age = ++next_age_;
  voice.velocity_gain = velocity_gain_of[played];
  const float target = std::min((0.6f + 0.6f * v) * p.cutoff, 18000.0f);
  voice.target_cutoff = target;
  voice.cutoff = std::min(p.cutoff_ratio * target, 18000.0f);
  set_lowpass(voice, lowpass(target, tuning_.lanes.two_q, sample_rate_));
  voice.retune_countdown = 0;  // the first sample recomputes the filter from the start cutoff
  voice.note = note;
  voice.stage = VoiceStage::Attack;
  voice.active = true;
  store(slot, voice);  // phases, increments, level and filter memory start at 0
  tune(slot);
}

void Synth::note_off(std::uint8_t note) noexcept {
  for (std::size_t slot = 0; slot < voice_count; ++slot) {
    if (tags_[slot].note != note || !sounds(slot) || stage_of(slot) == VoiceStage::Release) continue;
    if (sustain_pedal_) tags_[slot].held = true;
    else set_stage(slot, VoiceStage::Release);
  }
}

std::size_t Synth::active_voices() const noexcept {
  std::size_t count = 0;
  for (std::size_t slot = 0; slot < voice_count; ++slot) count += sounds(slot);
  return count;
}

void Synth::render(std::span<float> out, std::size_t channels) noexcept {
  if (channels == 0) channels = 1;
  const std::size_t frames = (out.size() + channels - 1) / channels;
  if (tuning_stale_) retune();
  const LaneConstants& lane_constants = tuning_.lanes;
  const float scale = volume_ * 0.5f;

  alignas(64) float sums[chunk_frames * sum_width];
  for (std::size_t first = 0; first < frames; first += chunk_frames) {
    const std::size_t count = std::min(chunk_frames, frames - first);
    std::fill_n(sums, count * sum_width, 0.0f);
    for (VoiceLanes& bank : banks_)
      if (const LaneHalves halves = sounding_halves(bank)) render_lanes_rt(bank, halves, lane_constants, sums, count);
    float mono[chunk_frames];
    mix_down_rt(sums, count, scale, mono);
    float* frames_out = out.data() + first * channels;
    if (channels == 2 && out.size() >= (first + count) * 2) {
      for (std::size_t i = 0; i < count; ++i) frames_out[2 * i] = frames_out[2 * i + 1] = mono[i];
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t width = std::min(channels, out.size() - (first + i) * channels);
      std::fill_n(frames_out + i * channels, width, mono[i]);
    }
  }
}

}  // namespace native_engine::synth
