#include "voice.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "region_ex.hpp"

namespace keldra {
namespace {

namespace g = generator_type;

constexpr float silent = 0.001f;

}  // namespace

Voice::Voice(const SynthesizerSettings& settings)
    : sample_rate_(settings.sample_rate),
      block_(settings.block_size, 0.0f),
      vibrato_lfo_(settings.sample_rate, settings.block_size),
      modulation_lfo_(settings.sample_rate, settings.block_size),
      oscillator_(settings.sample_rate),
      volume_envelope_(settings.sample_rate),
      modulation_envelope_(settings.sample_rate),
      filter_(settings.sample_rate),
      // A note off within the first 2 ms waits until then, so that even the shortest note sounds.
      minimum_voice_length_(static_cast<std::uint64_t>(settings.sample_rate / 500)) {}

void Voice::start(const RegionPair& pair, std::int32_t channel, std::int32_t key, std::int32_t velocity) noexcept {
  exclusive_class_ = pair.instrument().generator(g::exclusive_class);
  channel_ = channel;
  key_ = key;
  velocity_ = velocity;

  // A Q of zero or less is no resonance at all: it neither lifts the note's level nor damps the filter.
  const float q_decibels = std::max(0.0f, static_cast<float>(pair.value(g::initial_filter_q)) * 0.1f);
  if (velocity < 1) {
    note_gain_ = 0;
  } else {
    // Attenuation from the regions counts at 0.4 per decibel (the bank format's usual reading);
    // the modulators' part (velocity) in full. A resonant peak is paid for with half its height.
    const float attenuation = pair.initial_attenuation();
    const float modulated = std::max(0.0f, pair.modulator_sums()[g::initial_attenuation] * 0.1f);
    const float decibels = std::min(0.0f, -0.4f * attenuation - modulated - 0.5f * q_decibels);
    note_gain_ = std::pow(10.0f, decibels * 0.05f);
  }

  cutoff_ = cents_to_hertz(pair.value(g::initial_filter_cutoff_frequency));
  resonance_ = std::pow(10.0f, q_decibels * 0.05f);

  vibrato_lfo_to_pitch_ = static_cast<float>(pair.value(g::vibrato_lfo_to_pitch)) * 0.01f;
  modulation_lfo_to_pitch_ = static_cast<float>(pair.value(g::modulation_lfo_to_pitch)) * 0.01f;
  modulation_envelope_to_pitch_ = static_cast<float>(pair.value(g::modulation_envelope_to_pitch)) * 0.01f;
  modulation_lfo_to_cutoff_ = pair.value(g::modulation_lfo_to_filter_cutoff_frequency);
  modulation_envelope_to_cutoff_ = pair.value(g::modulation_envelope_to_filter_cutoff_frequency);
  dynamic_cutoff_ = modulation_lfo_to_cutoff_ != 0 || modulation_envelope_to_cutoff_ != 0;

  // Held to the bank format's range of +-96 dB: beyond it the swing overflows to an infinite gain,
  // which would poison the mix and the reverb for good.
  modulation_lfo_to_volume_ =
      static_cast<float>(std::clamp(pair.value(g::modulation_lfo_to_volume), -960, 960)) * 0.1f;
  dynamic_volume_ = modulation_lfo_to_volume_ > 0.05f;

  pan_ = std::clamp(static_cast<float>(pair.value(g::pan)) * 0.1f, -50.0f, 50.0f);
  reverb_send_ = static_cast<float>(pair.value(g::reverb_effects_send)) * 0.001f;
  chorus_send_ = static_cast<float>(pair.value(g::chorus_effects_send)) * 0.001f;

  RegionEx::start_volume_envelope(volume_envelope_, pair, key, velocity);
  RegionEx::start_modulation_envelope(modulation_envelope_, pair, key, velocity);
  RegionEx::start_vibrato(vibrato_lfo_, pair);
  RegionEx::start_modulation(modulation_lfo_, pair);
  RegionEx::start_oscillator(oscillator_, pair);

  filter_.clear_buffer_rt();
  filter_.set_low_pass_filter_rt(cutoff_, resonance_);
  smoothed_cutoff_ = cutoff_;

  state_ = VoiceState::playing;
  voice_length_ = 0;
}

void Voice::request_release_rt() noexcept {
  if (state_ == VoiceState::playing) state_ = VoiceState::release_requested;
}

float Voice::priority() const noexcept { return note_gain_ < silent ? 0.0f : volume_envelope_.priority(); }

bool Voice::process(std::span<const std::int16_t> wave_data, std::span<const Channel> channels) noexcept {
  if (!process_unfiltered_rt(wave_data, channels)) return false;
  filter_.process(block_);
  return true;
}

void Voice::filter_rt(std::span<Voice> voices) noexcept {
  std::array<BiQuadFilter*, 4> filters{};
  std::array<float*, 4> blocks{};
  std::size_t grouped = 0;
  for (Voice& voice : voices) {
    if (!voice.filter_.active()) {
      voice.filter_.process(voice.block_);
      continue;
    }
    filters[grouped] = &voice.filter_;
    blocks[grouped] = voice.block_.data();
    if (++grouped == filters.size()) {
      BiQuadFilter::process_four(filters, blocks, voice.block_.size());
      grouped = 0;
    }
  }
  // Every voice of a pool has the same block size.
  for (std::size_t i = 0; i < grouped; ++i) filters[i]->process(std::span(blocks[i], voices.front().block_.size()));
}

bool Voice::process_unfiltered_rt(std::span<const std::int16_t> wave_data, std::span<const Channel> channels) noexcept {
  if (note_gain_ < silent) return false;
  const Channel& channel = channels[static_cast<std::size_t>(channel_)];

  if (voice_length_ >= minimum_voice_length_ && state_ == VoiceState::release_requested && !channel.hold_pedal()) {
    volume_envelope_.release_rt();
    modulation_envelope_.release_rt();
    oscillator_.release_rt();
    state_ = VoiceState::released;
  }

  if (!volume_envelope_.process(block_.size())) return false;
  modulation_envelope_.process(block_.size());
  vibrato_lfo_.process_rt();
  modulation_lfo_.process_rt();

  // An LFO's value costs a remainder: it is worked out only where a depth makes it heard (a depth
  // of 0 then adds 0 either way).
  const float vibrato = vibrato_lfo_to_pitch_ + channel.vibrato_depth() / 100.0f;
  const float vibrato_value = vibrato != 0 ? vibrato_lfo_.value() : 0.0f;
  const bool modulation_heard = modulation_lfo_to_pitch_ != 0 || dynamic_volume_ ||
                                (dynamic_cutoff_ && modulation_lfo_to_cutoff_ != 0);
  const float modulation_value = modulation_heard ? modulation_lfo_.value() : 0.0f;
  const float pitch = static_cast<float>(key_) + channel.tune() + channel.pitch_bend_offset() +
                      modulation_lfo_to_pitch_ * modulation_value +
                      modulation_envelope_to_pitch_ * modulation_envelope_.value() + vibrato * vibrato_value;
  if (!oscillator_.process(wave_data, block_, pitch)) return false;

  if (dynamic_cutoff_) {
    const float cents = modulation_envelope_.value() * static_cast<float>(modulation_envelope_to_cutoff_) +
                        modulation_value * static_cast<float>(modulation_lfo_to_cutoff_);
    const float target = cutoff_ * std::exp2(cents / 1200.0f);
    // At most an octave per block, so that a fast sweep does not click.
    smoothed_cutoff_ = std::clamp(target, 0.5f * smoothed_cutoff_, 2.0f * smoothed_cutoff_);
    filter_.set_low_pass_filter_rt(smoothed_cutoff_, resonance_);
  }

  previous_ = current_;
  const float level = channel.volume_gain() * channel.expression_gain();
  float gain = level * level * note_gain_ * volume_envelope_.value();
  if (dynamic_volume_) gain *= std::pow(10.0f, 0.05f * modulation_lfo_to_volume_ * modulation_value);

  // Channel pan and region pan add up; -50 is hard left, +50 hard right.
  const float angle = (static_cast<float>(channel.pan()) * 100.0f / 16383.0f - 50.0f + pan_ + 50.0f) *
                      std::numbers::pi_v<float> / 200.0f;
  if (angle <= 0) {
    current_.left = gain;
    current_.right = 0;
  } else if (angle >= std::numbers::pi_v<float> / 2) {
    current_.left = 0;
    current_.right = gain;
  } else {
    current_.left = gain * std::cos(angle);
    current_.right = gain * std::sin(angle);
  }
  current_.reverb = std::clamp(reverb_send_ + static_cast<float>(channel.reverb_send()) / 127.0f, 0.0f, 1.0f);
  current_.chorus = std::clamp(chorus_send_ + static_cast<float>(channel.chorus_send()) / 127.0f, 0.0f, 1.0f);

  // A new note starts at its own gains, not with a ramp from the note it took the voice from.
  if (voice_length_ == 0) previous_ = current_;

  voice_length_ += block_.size();
  return true;
}

}  // namespace keldra
