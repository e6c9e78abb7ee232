/*
 * Builds playable instruments from SoundFont records in two steps. Headers are read first, each
 * receiving the end of its zone run from the header after it; then each instrument's zones become
 * regions holding a full set of generator values, merged modulators and the sample's data. Any
 * error abandons the whole result. A finished region answers whether a key and velocity fall in it
 * and where its sample lies after the offsets.
 */
#include "instrument.hpp"

namespace keldra {

namespace {

// A 20-byte name followed by a 16-bit zone index.
constexpr std::size_t record_size = 22;

// The values a region starts from before its zones are applied; types not set here start at 0.
GeneratorValues instrument_defaults() noexcept {
  namespace g = generator_type;
  GeneratorValues values{};
  values[g::initial_filter_cutoff_frequency] = 13500;
  // These times are in timecents, where -12000 is 2^-10 seconds, about 1 ms: practically no delay,
  // attack or hold.
  for (auto type : {g::delay_modulation_lfo, g::delay_vibrato_lfo, g::delay_modulation_envelope,
                    g::attack_modulation_envelope, g::hold_modulation_envelope, g::decay_modulation_envelope,
                    g::release_modulation_envelope, g::delay_volume_envelope, g::attack_volume_envelope,
                    g::hold_volume_envelope, g::decay_volume_envelope, g::release_volume_envelope})
    values[type] = -12000;
  // Low byte 0 and high byte 127, so a zone that sets no range accepts every MIDI key and
  // velocity.
  values[g::key_range] = 0x7F00;
  values[g::velocity_range] = 0x7F00;
  // Lies outside the MIDI key numbers, so it can stand for no fixed key; velocity and root key use
  // -1 in the same way.
  values[g::key_number] = -1;
  values[g::velocity] = -1;
  values[g::scale_tuning] = 100;
  values[g::overriding_root_key] = -1;
  return values;
}

// Signed 32-bit arithmetic that wraps instead of overflowing.
std::int32_t offset_position(std::int32_t position, std::int16_t fine, std::int16_t coarse) noexcept {
  // The coarse offset counts steps of 32768 samples: position 1000 with fine -10 and coarse 1
  // gives 33758.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(position) + fine + 32768 * std::int64_t{coarse});
}

}  // namespace

std::expected<std::vector<InstrumentInfo>, SoundFontError> InstrumentInfo::read_from_chunk(BinaryReader& reader,
                                                                                           std::uint32_t size) {
  if (size == 0 || size % record_size != 0)
    return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_instrument_list));
  auto bytes = reader.take(size);
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  BinaryReader records(bytes);
  std::vector<InstrumentInfo> list(size / record_size);
  for (auto& info : list) {
    info.name = records.read_fixed_length_string(20);
    info.zone_start_index = records.read_u16();
  }
  // The end is inclusive: starts 0, 2 and 5 give ends 1 and 4. An instrument without zones ends
  // one before its start. The last record has no successor, so its end is not set.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].zone_end_index = list[i + 1].zone_start_index - 1;
  return list;
}

std::expected<InstrumentRegion, SoundFontError> InstrumentRegion::create(std::int32_t instrument, const Zone& global,
                                                                         const Zone& local,
                                                                         std::span<const SampleHeader> samples) {
  InstrumentRegion region;
  region.generators = instrument_defaults();
  // The order matters: defaults first, then the global zone, then the local zone, so the most
  // specific settings are applied last.
  global.apply_to(region.generators);
  local.apply_to(region.generators);

  const std::int16_t id = region.generators[generator_type::sample_id];
  // The amount is signed, so a stored id above 32767 arrives negative. It has to be rejected
  // before the conversion to an unsigned index below.
  if (id < 0 || static_cast<std::size_t>(id) >= samples.size())
    return std::unexpected(SoundFontError::invalid_sample_id(static_cast<std::uint64_t>(instrument),
                                                             static_cast<std::uint64_t>(std::int64_t{id})));

  // Merged in the same order as the generators: defaults, global, local.
  region.modulators = Modulator::merge(Modulator::merge(Modulator::defaults(), global.modulators), local.modulators);

  const auto& sample = samples[static_cast<std::size_t>(id)];
  // The region takes its own copy of the header's values, so it does not refer to the sample list
  // afterwards.
  region.sample_start = sample.start;
  region.sample_end = sample.end;
  region.sample_start_loop = sample.start_loop;
  region.sample_end_loop = sample.end_loop;
  region.sample_sample_rate = sample.sample_rate;
  region.sample_original_pitch = sample.original_pitch;
  region.sample_pitch_correction = sample.pitch_correction;
  return region;
}

bool InstrumentRegion::contains(std::int32_t key, std::int32_t velocity) const noexcept {
  const auto keys = generators[generator_type::key_range];
  const auto velocities = generators[generator_type::velocity_range];
  // Both bounds are inclusive. A key range of 0x483C accepts keys 60 to 72; a range whose low
  // bound exceeds its high bound accepts nothing.
  return range_low(keys) <= key && key <= range_high(keys) && range_low(velocities) <= velocity &&
         velocity <= range_high(velocities);
}

SamplePositions InstrumentRegion::sample_positions() const noexcept {
  namespace g = generator_type;
  // Offsets are added without a check against the sample data, so the positions can lie outside
  // it.
  return {
      offset_position(sample_start, generators[g::start_address_offset], generators[g::start_address_coarse_offset]),
      offset_position(sample_end, generators[g::end_address_offset], generators[g::end_address_coarse_offset]),
      offset_position(sample_start_loop, generators[g::start_loop_address_offset],
                      generators[g::start_loop_address_coarse_offset]),
      offset_position(sample_end_loop, generators[g::end_loop_address_offset],
                      generators[g::end_loop_address_coarse_offset]),
  };
}

std::expected<std::vector<Instrument>, SoundFontError> Instrument::create(std::span<const InstrumentInfo> infos,
                                                                          std::span<const Zone> zones,
                                                                          std::span<const SampleHeader> samples) {
  // The last record only marks where the final instrument's zones end, so one instrument takes two
  // records.
  if (infos.size() < 2) return std::unexpected(SoundFontError::of(SoundFontError::Kind::instrument_not_found));
  std::vector<Instrument> instruments(infos.size() - 1);
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const auto position = static_cast<std::int32_t>(i);
    auto owned = owned_zones(zones, infos[i].zone_start_index, infos[i].zone_end_index);
    if (!owned) {
      // A run without zones is reported with the instrument's index; other zone run errors condemn
      // the list as a whole.
      if (owned.error() == ZoneRunError::no_zone)
        return std::unexpected(SoundFontError::invalid_instrument(i));
      return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_instrument_list));
    }
    auto& instrument = instruments[i];
    instrument.name = infos[i].name;
    // Stands in when there is no global zone. It must outlive the loop over the local zones, since
    // global may refer to it.
    const Zone empty;
    // Only the first zone can be global. It then contributes to every region but makes none
    // itself, so an instrument with nothing else has no regions.
    const bool has_global = owned->front().is_global(generator_type::sample_id);
    const Zone& global = has_global ? owned->front() : empty;
    auto locals = has_global ? owned->subspan(1) : *owned;
    instrument.regions.reserve(locals.size());
    for (const auto& local : locals) {
      auto region = InstrumentRegion::create(position, global, local, samples);
      // One region that cannot be built fails the whole call, and the instruments made so far are
      // dropped.
      if (!region) return std::unexpected(region.error());
      instrument.regions.push_back(std::move(*region));
    }
  }
  return instruments;
}

}  // namespace keldra
