// `RegionPair`: the preset region and the instrument region that one note selected, with the sums
// of their modulators for that note's key and velocity. Every synthesis parameter of a voice is
// read from it: a generator's value is the preset's (relative) value plus the instrument's plus
// the modulator sum, rounded.
//
// Threads: made on the audio thread for one note start and not kept; allocation-free. It refers
// to the two regions and must not outlive the bank that holds them.
#pragma once

#include <cstdint>

#include "instrument.hpp"
#include "modulator.hpp"
#include "preset.hpp"

namespace keldra {

class RegionPair {
public:
  // Sums the instrument region's modulators first, then the preset region's.
  RegionPair(const PresetRegion& preset, const InstrumentRegion& instrument, std::int32_t key,
             std::int32_t velocity) noexcept;

  const PresetRegion& preset() const noexcept { return *preset_; }
  const InstrumentRegion& instrument() const noexcept { return *instrument_; }
  const ModulatorSums& modulator_sums() const noexcept { return sums_; }

  // Preset + instrument + the modulator sum rounded half away from zero (saturated to 32 bits, NaN
  // as 0); the whole sum saturates as well.
  std::int32_t value(std::uint16_t type) const noexcept;
  // Initial attenuation in decibels, from the two regions alone (the voice adds the modulators'
  // part on its own terms).
  float initial_attenuation() const noexcept;

private:
  const PresetRegion* preset_;
  const InstrumentRegion* instrument_;
  ModulatorSums sums_{};
};

}  // namespace keldra
