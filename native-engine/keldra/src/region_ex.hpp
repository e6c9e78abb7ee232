// `RegionEx`: starts each per-voice unit of a note (envelopes, LFOs, oscillator) from the note's
// region pair, turning generator values into the units' own terms (time cents to seconds, absolute
// cents to hertz, centibels to levels).
//
// Threads: audio thread, at note start; allocation-free.
#pragma once

#include <cstdint>

#include "envelope.hpp"
#include "lfo.hpp"
#include "oscillator.hpp"
#include "region_pair.hpp"

namespace keldra {

struct RegionEx {
  static void start_volume_envelope(VolumeEnvelope& envelope, const RegionPair& pair, std::int32_t key,
                                    std::int32_t velocity) noexcept;
  static void start_modulation_envelope(ModulationEnvelope& envelope, const RegionPair& pair, std::int32_t key,
                                        std::int32_t velocity) noexcept;
  static void start_vibrato(Lfo& lfo, const RegionPair& pair) noexcept;
  static void start_modulation(Lfo& lfo, const RegionPair& pair) noexcept;
  static void start_oscillator(Oscillator& oscillator, const RegionPair& pair) noexcept;

  // The oscillator's terms for an instrument region and its sample.
  static OscillatorStart oscillator_start(const RegionPair& pair) noexcept;
};

// Time cents to seconds.
float timecents_to_seconds(double timecents) noexcept;
// Absolute cents to hertz.
float cents_to_hertz(double cents) noexcept;

}  // namespace keldra
