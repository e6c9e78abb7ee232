/*
 * Adds up, for one note, what a preset region and an instrument region give for a generator. The
 * constructor fills `sums_` once from both modulator lists; the later reads change nothing, so
 * their order is free.
 */
#include "region_pair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace keldra {
namespace {

// Both 32-bit limits are exact in double, so an infinite or huge sum is caught before the cast,
// which would be undefined out of range. 2.5 gives 3, -2.5 gives -3.
std::int64_t rounded(float sum) noexcept {
  if (std::isnan(sum)) return 0;
  constexpr auto lowest = std::numeric_limits<std::int32_t>::lowest();
  constexpr auto highest = std::numeric_limits<std::int32_t>::max();
  const double value = std::round(static_cast<double>(sum));
  if (value <= lowest) return lowest;
  if (value >= highest) return highest;
  return static_cast<std::int64_t>(value);
}

}  // namespace

RegionPair::RegionPair(const PresetRegion& preset, const InstrumentRegion& instrument, std::int32_t key,
                       std::int32_t velocity) noexcept
    : preset_(&preset), instrument_(&instrument) {
  Modulator::accumulate(instrument.modulators, key, velocity, sums_);
  Modulator::accumulate(preset.modulators, key, velocity, sums_);
}

std::int32_t RegionPair::value(std::uint16_t type) const noexcept {
  // Added in 64 bits so that the clamp sees the true total: 100, -50 and a modulator sum of 2.5
  // give 53.
  const std::int64_t sum = std::int64_t{preset_->generators[type]} + instrument_->generators[type] + rounded(sums_[type]);
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::lowest(), std::numeric_limits<std::int32_t>::max()));
}

float RegionPair::initial_attenuation() const noexcept {
  // Tenths of a decibel become decibels: 60 + 40 gives 10 dB.
  const int sum = preset_->generators[generator_type::initial_attenuation] +
                  instrument_->generators[generator_type::initial_attenuation];
  return static_cast<float>(sum) * 0.1f;
}

}  // namespace keldra
