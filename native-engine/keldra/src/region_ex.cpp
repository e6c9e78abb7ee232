/*
 * Converts the generator values of a region pair into the seconds, hertz, levels and semitones
 * with which a voice's envelopes, LFOs and oscillator start. Each start function reads the pair
 * and starts just the object it is given, keeping no state, so their order is free. Sample
 * positions, root key, sample rate and loop mode come from the instrument region alone, while the
 * other settings go through pair.value.
 */
#include "region_ex.hpp"

#include <algorithm>
#include <cmath>

namespace keldra {
namespace {

namespace g = generator_type;

struct KeyScaled {
  std::uint16_t time, key_scaling;
};

// A stage whose length the key scales: 2^(v / 1200) x 2^((60 - key) x scaling / 1200).
float key_scaled(const RegionPair& pair, KeyScaled generators, std::int32_t key) noexcept {
  // Key 60 leaves the length as it is. With a scaling of 100, key 72 gives -12 x 100 = -1200
  // timecents and halves the stage, while key 48 doubles it.
  const double k = 60.0 - key;
  return timecents_to_seconds(pair.value(generators.time)) *
         timecents_to_seconds(k * pair.value(generators.key_scaling));
}

}  // namespace

// 0 timecents is 1 second and each 1200 doubles it; -12000 gives 2^-10, about 1 ms, so a very
// short stage is still above zero.
float timecents_to_seconds(double timecents) noexcept { return static_cast<float>(std::exp2(timecents / 1200)); }

// 0 cents is 8.176 Hz, the pitch of MIDI key 0, and 6900 cents gives 440 Hz.
float cents_to_hertz(double cents) noexcept { return static_cast<float>(8.176 * std::exp2(cents / 1200)); }

void RegionEx::start_volume_envelope(VolumeEnvelope& envelope, const RegionPair& pair, std::int32_t key,
                                     std::int32_t) noexcept {
  // The generator holds centibels of attenuation: 200 becomes 20 dB and a level of 0.1. A negative
  // value would give a level above 1, which the clamp below holds at 1.
  const float sustain_decibels = static_cast<float>(pair.value(g::sustain_volume_envelope)) * 0.1f;
  envelope.start_rt({
      .delay = timecents_to_seconds(pair.value(g::delay_volume_envelope)),
      .attack = timecents_to_seconds(pair.value(g::attack_volume_envelope)),
      .hold = key_scaled(pair, {g::hold_volume_envelope, g::key_number_to_volume_envelope_hold}, key),
      .decay = key_scaled(pair, {g::decay_volume_envelope, g::key_number_to_volume_envelope_decay}, key),
      .sustain_level = std::clamp(static_cast<float>(std::pow(10.0, -sustain_decibels / 20.0)), 0.0f, 1.0f),
      .release = timecents_to_seconds(pair.value(g::release_volume_envelope)),
  });
}

void RegionEx::start_modulation_envelope(ModulationEnvelope& envelope, const RegionPair& pair, std::int32_t key,
                                         std::int32_t velocity) noexcept {
  // A harder note opens faster: velocity 127 shortens the attack to 1/8.
  const float attack = timecents_to_seconds(pair.value(g::attack_modulation_envelope)) *
                       static_cast<float>(145 - velocity) / 144.0f;
  // Here sustain is a linear drop from full level in tenths of a percent, not decibels: 250 gives
  // 0.75.
  const float sustain = 1.0f - static_cast<float>(pair.value(g::sustain_modulation_envelope)) * 0.001f;
  envelope.start_rt({
      .delay = timecents_to_seconds(pair.value(g::delay_modulation_envelope)),
      .attack = attack,
      .hold = key_scaled(pair, {g::hold_modulation_envelope, g::key_number_to_modulation_envelope_hold}, key),
      .decay = key_scaled(pair, {g::decay_modulation_envelope, g::key_number_to_modulation_envelope_decay}, key),
      .sustain_level = std::clamp(sustain, 0.0f, 1.0f),
      .release = timecents_to_seconds(pair.value(g::release_modulation_envelope)),
  });
}

// At about -15600 cents the frequency falls below 0.001 Hz, which leaves the LFO inactive.
void RegionEx::start_vibrato(Lfo& lfo, const RegionPair& pair) noexcept {
  lfo.start_rt(timecents_to_seconds(pair.value(g::delay_vibrato_lfo)),
            cents_to_hertz(pair.value(g::frequency_vibrato_lfo)));
}

void RegionEx::start_modulation(Lfo& lfo, const RegionPair& pair) noexcept {
  lfo.start_rt(timecents_to_seconds(pair.value(g::delay_modulation_lfo)),
            cents_to_hertz(pair.value(g::frequency_modulation_lfo)));
}

OscillatorStart RegionEx::oscillator_start(const RegionPair& pair) noexcept {
  const InstrumentRegion& region = pair.instrument();
  const SamplePositions positions = region.sample_positions();
  // -1 means no override, and the sample's recorded key is used instead.
  const std::int16_t root = region.generator(g::overriding_root_key);
  LoopMode mode = LoopMode::none;
  switch (region.generator(g::sample_modes)) {
    case 1: mode = LoopMode::continuous; break;
    case 3: mode = LoopMode::until_release; break;
    default: break;
  }
  // Coarse tune counts semitones; fine tune and the sample's correction count cents and are added
  // as 64-bit integers before scaling. Coarse 1, fine -30 and correction 5 give 0.75 semitones. A
  // scale tuning of 100 is one semitone per key, and 0 plays every key at the same pitch.
  return {
      .start = positions.start,
      .end = positions.end,
      .loop_start = positions.loop_start,
      .loop_end = positions.loop_end,
      .sample_rate = region.sample_sample_rate,
      .root_key = root != -1 ? root : region.sample_original_pitch,
      .tune = static_cast<float>(pair.value(g::coarse_tune)) +
              static_cast<float>(pair.value(g::fine_tune) + std::int64_t{region.sample_pitch_correction}) * 0.01f,
      .pitch_scale = static_cast<float>(pair.value(g::scale_tuning)) * 0.01f,
      .loop_mode = mode,
  };
}

// Sets positions and tuning only; the wave data itself is handed to the oscillator with each
// block.
void RegionEx::start_oscillator(Oscillator& oscillator, const RegionPair& pair) noexcept {
  oscillator.start_rt(oscillator_start(pair));
}

}  // namespace keldra
