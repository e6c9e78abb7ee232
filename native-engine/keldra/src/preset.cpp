/*
 * Turns preset records and the shared zone list into presets whose regions point at instruments by
 * position. The records are read first; Preset::create then cuts out each record's run of zones
 * and passes it to PresetRegion::create, which layers the generators and checks the instrument.
 * The instrument list must be complete by then, and the first error abandons the whole result.
 * Afterwards, contains answers whether a region applies to a note.
 */
#include "preset.hpp"

namespace keldra {

namespace {

constexpr std::size_t record_size = 38;

// 0x7F00 packs the low bound 0 in the low byte and the high bound 127 in the high byte. Left at 0,
// a zone without a range of its own would match only key 0 and velocity 0.
GeneratorValues preset_defaults() noexcept {
  GeneratorValues values{};
  values[generator_type::key_range] = 0x7F00;
  values[generator_type::velocity_range] = 0x7F00;
  return values;
}

}  // namespace

std::expected<std::vector<PresetInfo>, SoundFontError> PresetInfo::read_from_chunk(BinaryReader& reader,
                                                                                   std::uint32_t size) {
  if (size == 0 || size % record_size != 0)
    return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_preset_list));
  auto bytes = reader.take(size);
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  BinaryReader records(bytes);
  std::vector<PresetInfo> list(size / record_size);
  // The reads must keep this order and these widths: 20 + 3 x 2 + 3 x 4 bytes make up the 38 of a
  // record.
  for (auto& info : list) {
    info.name = records.read_fixed_length_string(20);
    info.patch_number = records.read_u16();
    info.bank_number = records.read_u16();
    info.zone_start_index = records.read_u16();
    info.library = records.read_i32();
    info.genre = records.read_i32();
    info.morphology = records.read_i32();
  }
  // First zones 0, 2 and 5 give last zones 1 and 4, and the terminal record keeps 0. Two records
  // with the same first zone give the earlier one an end below its start, which means it owns no
  // zone.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].zone_end_index = list[i + 1].zone_start_index - 1;
  return list;
}

std::expected<std::vector<PresetRegion>, SoundFontError> PresetRegion::create(std::int32_t preset,
                                                                              std::span<const Zone> zones,
                                                                              std::span<const Instrument> instruments) {
  const Zone empty;
  // Only the first zone is tested for being global; those after it become regions. `global` is a
  // reference, so `empty` has to live as long as the loop.
  const bool has_global = !zones.empty() && zones.front().is_global(generator_type::instrument);
  const Zone& global = has_global ? zones.front() : empty;
  auto locals = has_global ? zones.subspan(1) : zones;
  std::vector<PresetRegion> regions;
  regions.reserve(locals.size());
  for (const auto& local : locals) {
    PresetRegion region;
    region.generators = preset_defaults();
    global.apply_to(region.generators);
    local.apply_to(region.generators);
    // Generator values are signed 16-bit, so a stored index above 32767 shows up as negative and
    // is refused, like one at or past the instrument count. An accepted id is therefore a valid
    // position in `instruments`.
    const std::int16_t id = region.generators[generator_type::instrument];
    if (id < 0 || static_cast<std::size_t>(id) >= instruments.size())
      return std::unexpected(SoundFontError::invalid_instrument_id(static_cast<std::uint64_t>(preset),
                                                                   static_cast<std::uint64_t>(std::int64_t{id})));
    region.instrument = id;
    region.modulators = Modulator::merge(global.modulators, local.modulators);
    regions.push_back(std::move(region));
  }
  return regions;
}

// A range whose low bound is above its high bound matches no note.
bool PresetRegion::contains(std::int32_t key, std::int32_t velocity) const noexcept {
  const auto keys = generators[generator_type::key_range];
  const auto velocities = generators[generator_type::velocity_range];
  return range_low(keys) <= key && key <= range_high(keys) && range_low(velocities) <= velocity &&
         velocity <= range_high(velocities);
}

std::expected<std::vector<Preset>, SoundFontError> Preset::create(std::span<const PresetInfo> infos,
                                                                  std::span<const Zone> zones,
                                                                  std::span<const Instrument> instruments) {
  // The terminal record makes no preset, so two records are the minimum. The test also keeps the
  // subtraction below from wrapping on an empty list.
  if (infos.size() < 2) return std::unexpected(SoundFontError::of(SoundFontError::Kind::preset_not_found));
  std::vector<Preset> presets(infos.size() - 1);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const auto& info = infos[i];
    auto owned = owned_zones(zones, info.zone_start_index, info.zone_end_index);
    // An empty run is reported with the preset's position, while other zone errors condemn the
    // list as a whole.
    if (!owned) {
      if (owned.error() == ZoneRunError::no_zone) return std::unexpected(SoundFontError::invalid_preset(i));
      return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_preset_list));
    }
    auto regions = PresetRegion::create(static_cast<std::int32_t>(i), *owned, instruments);
    if (!regions) return std::unexpected(regions.error());
    auto& preset = presets[i];
    preset.name = info.name;
    preset.patch_number = info.patch_number;
    preset.bank_number = info.bank_number;
    preset.library = info.library;
    preset.genre = info.genre;
    preset.morphology = info.morphology;
    preset.regions = std::move(*regions);
  }
  return presets;
}

}  // namespace keldra
