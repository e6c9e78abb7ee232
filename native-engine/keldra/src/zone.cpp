/*
 * Turns bag records into zones and finds the run of zones that a header record owns. Each record's
 * counts come from the record after it, and those counts then say which generators and modulators
 * are copied into its zone. Zones hold their own copies, while an owned run is only a view and
 * lasts no longer than the zone list behind it.
 */
#include "zone.hpp"

#include <algorithm>

namespace keldra {

std::expected<std::vector<ZoneInfo>, SoundFontError> ZoneInfo::read_from_chunk(BinaryReader& reader,
                                                                               std::uint32_t size) {
  constexpr std::size_t record_size = 4;
  if (size == 0 || size % record_size != 0)
    return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_zone_list));
  auto bytes = reader.take(size);
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  BinaryReader records(bytes);
  const std::size_t count = size / record_size;
  std::vector<ZoneInfo> list(count);
  for (auto& info : list) {
    info.generator_index = records.read_u16();
    info.modulator_index = records.read_u16();
  }
  // The last record has no successor and keeps its zero counts. Generator indexes 0, 3 and 7 give
  // counts 3, 4 and 0.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    // Both indexes are made signed before subtracting, so 5 followed by 2 gives -3 and not a huge
    // unsigned count.
    list[i].generator_count =
        static_cast<std::int32_t>(list[i + 1].generator_index) - static_cast<std::int32_t>(list[i].generator_index);
    list[i].modulator_count =
        static_cast<std::int32_t>(list[i + 1].modulator_index) - static_cast<std::int32_t>(list[i].modulator_index);
  }
  return list;
}

std::expected<std::vector<Zone>, SoundFontError> Zone::create(std::span<const ZoneInfo> infos,
                                                              std::span<const Generator> generators,
                                                              std::span<const Modulator> modulators) {
  if (infos.size() < 2) return std::unexpected(SoundFontError::of(SoundFontError::Kind::zone_not_found));
  std::vector<Zone> zones(infos.size() - 1);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const auto& info = infos[i];
    auto& zone = zones[i];
    // A count of zero or less leaves the zone's list empty and is no error.
    if (info.generator_count > 0) {
      const std::size_t count = static_cast<std::size_t>(info.generator_count);
      // The index is tested first so that the subtraction cannot wrap. With 10 generators, index 8
      // and count 3 fail, as only 2 remain.
      if (info.generator_index > generators.size() || count > generators.size() - info.generator_index)
        return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_zone_list));
      auto run = generators.subspan(info.generator_index, count);
      zone.generators.assign(run.begin(), run.end());
    }
    if (info.modulator_count > 0) {
      // Modulator ranges are forgiven: a run past the list is cut at its end.
      const std::size_t start = std::min<std::size_t>(info.modulator_index, modulators.size());
      // With the start already held to the list's size, the end cannot fall before it: index 12 in
      // a list of 10 gives an empty run from 10 to 10.
      const std::size_t end =
          std::min<std::size_t>(std::size_t{info.modulator_index} + static_cast<std::size_t>(info.modulator_count),
                                modulators.size());
      zone.modulators.assign(modulators.begin() + static_cast<std::ptrdiff_t>(start),
                             modulators.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return zones;
}

void Zone::apply_to(GeneratorValues& values) const noexcept {
  for (const auto& g : generators)
    if (g.type < generator_count) values[g.type] = g.amount;
}

bool Zone::is_global(std::uint16_t content_type) const noexcept {
  // The empty test must come first, since an empty vector has no last element to read.
  return generators.empty() || generators.back().type != content_type;
}

std::expected<std::span<const Zone>, ZoneRunError> owned_zones(std::span<const Zone> zones, std::int32_t first,
                                                               std::int32_t last) noexcept {
  // The count less one, as an unsigned 32-bit difference: a run that does not move forwards wraps
  // to a huge count.
  const std::uint32_t n = static_cast<std::uint32_t>(last) - static_cast<std::uint32_t>(first);
  // First 5 and last 4 wrap to 0xFFFFFFFF and are refused here; first 5 and last 5 give 0, a run
  // of one zone.
  if (n >= 0x7FFFFFFFu) return std::unexpected(ZoneRunError::no_zone);
  // A negative first index becomes a start of at least 2^31 and is refused as past the end; the
  // 64-bit sum below cannot wrap back into range.
  const std::uint64_t start = static_cast<std::uint32_t>(first);
  if (start + n + 1 > zones.size()) return std::unexpected(ZoneRunError::past_end);
  return zones.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(n) + 1);
}

}  // namespace keldra
