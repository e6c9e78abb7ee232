// `Voice`: plays one instrument region of one note. The oscillator reads the sample into the voice
// block, the low-pass filter shapes it, the two envelopes and LFOs move pitch, cutoff and volume,
// and the voice works out the gains with which the synthesizer mixes its block into the dry mix,
// the chorus and the reverb (ramping from the previous block's gains to the current ones).
//
// Threads: created with the synthesizer (the block is allocated then); started and processed on
// the thread that plays the synthesizer, allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bi_quad_filter.hpp"
#include "channel.hpp"
#include "envelope.hpp"
#include "lfo.hpp"
#include "oscillator.hpp"
#include "region_pair.hpp"
#include "synthesizer_settings.hpp"

namespace keldra {

enum class VoiceState : std::uint8_t { playing, release_requested, released };

// The four gains of a voice for one block: left and right of the dry mix, and the two sends.
struct VoiceGains {
  float left = 0, right = 0, reverb = 0, chorus = 0;
};

class Voice {
public:
  explicit Voice(const SynthesizerSettings& settings);

  // Restarts the voice for a note: whatever it played before stops without a release.
  void start(const RegionPair& pair, std::int32_t channel, std::int32_t key, std::int32_t velocity) noexcept;
  // Renders the next block from the bank's wave data; false once the voice has ended. `channels`
  // holds every channel of the synthesizer, indexed by MIDI channel.
  bool process(std::span<const std::int16_t> wave_data, std::span<const Channel> channels) noexcept;
  // `process` in two steps, for a pool of voices: every voice renders its block unfiltered, then
  // `filter_rt` runs all their filters, four side by side where it can. The same output.
  bool process_unfiltered_rt(std::span<const std::int16_t> wave_data, std::span<const Channel> channels) noexcept;
  static void filter_rt(std::span<Voice> voices) noexcept;

  // A note off: the release waits for the minimum length and for the hold pedal (see process).
  void request_release_rt() noexcept;
  // Silences the voice at once: it ends at its next block.
  void silence_rt() noexcept { note_gain_ = 0; }

  // What the voice pool steals by: 0 for a silenced voice, else the volume envelope's priority.
  float priority() const noexcept;

  std::span<const float> block() const noexcept { return block_; }
  const VoiceGains& previous_gains() const noexcept { return previous_; }
  const VoiceGains& current_gains() const noexcept { return current_; }
  std::int32_t exclusive_class() const noexcept { return exclusive_class_; }
  std::int32_t channel() const noexcept { return channel_; }
  std::int32_t key() const noexcept { return key_; }
  std::int32_t velocity() const noexcept { return velocity_; }
  float note_gain() const noexcept { return note_gain_; }
  VoiceState state() const noexcept { return state_; }
  std::uint64_t voice_length() const noexcept { return voice_length_; }
  const VolumeEnvelope& volume_envelope() const noexcept { return volume_envelope_; }
  const BiQuadFilter& filter() const noexcept { return filter_; }
  float smoothed_cutoff() const noexcept { return smoothed_cutoff_; }
  // Which note-on the voice was last handed out for (the voice pool's count of note-ons).
  std::uint64_t note_on() const noexcept { return note_on_; }
  void set_note_on_rt(std::uint64_t note_on) noexcept { note_on_ = note_on; }

private:
  std::int32_t sample_rate_;
  std::vector<float> block_;
  Lfo vibrato_lfo_, modulation_lfo_;
  Oscillator oscillator_;
  VolumeEnvelope volume_envelope_;
  ModulationEnvelope modulation_envelope_;
  BiQuadFilter filter_;

  VoiceGains previous_, current_;
  std::int32_t exclusive_class_ = 0, channel_ = 0, key_ = 0, velocity_ = 0;
  float note_gain_ = 0;
  float cutoff_ = 0, resonance_ = 1, smoothed_cutoff_ = 0;
  float vibrato_lfo_to_pitch_ = 0, modulation_lfo_to_pitch_ = 0, modulation_envelope_to_pitch_ = 0;
  std::int32_t modulation_lfo_to_cutoff_ = 0, modulation_envelope_to_cutoff_ = 0;
  float modulation_lfo_to_volume_ = 0;
  float pan_ = 0, reverb_send_ = 0, chorus_send_ = 0;
  bool dynamic_cutoff_ = false, dynamic_volume_ = false;
  VoiceState state_ = VoiceState::released;
  std::uint64_t voice_length_ = 0;
  std::uint64_t minimum_voice_length_;
  std::uint64_t note_on_ = 0;
};

}  // namespace keldra
