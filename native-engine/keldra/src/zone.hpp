// Zones: the bag records of "pbag" and "ibag" (`ZoneInfo`) and the zones they make (`Zone`), each a
// run of generators and modulators that instruments and presets turn into regions.
//
// Threads: any; built once while a bank is read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "binary_reader.hpp"
#include "generator.hpp"
#include "modulator.hpp"
#include "soundfont_error.hpp"

namespace keldra {

// One bag record. The counts are derived from the next record (its index minus this one's, so an
// index that goes down gives a negative count); the terminal record's counts are 0.
struct ZoneInfo {
  std::uint32_t generator_index = 0;
  std::uint32_t modulator_index = 0;
  std::int32_t generator_count = 0;
  std::int32_t modulator_count = 0;

  // The records of one sub-chunk of `size` bytes, terminal record included, or "the zone list is
  // invalid" when the size is 0 or not a multiple of 4.
  static std::expected<std::vector<ZoneInfo>, SoundFontError> read_from_chunk(BinaryReader& reader,
                                                                              std::uint32_t size);
};

struct Zone {
  std::vector<Generator> generators;  // in file order
  std::vector<Modulator> modulators;  // in file order

  // One zone per bag record but the terminal one. Fails with "no valid zone was found" for fewer
  // than two records and "the zone list is invalid" when a zone's generators reach past the list;
  // a modulator range past the list is cut short instead.
  static std::expected<std::vector<Zone>, SoundFontError> create(std::span<const ZoneInfo> infos,
                                                                 std::span<const Generator> generators,
                                                                 std::span<const Modulator> modulators);

  // Sets each value that one of the zone's generators names (types below 61), in list order, so a
  // later generator of a type wins.
  void apply_to(GeneratorValues& values) const noexcept;
  // True when this zone, the first of an instrument or preset, is its global zone: it is unless it
  // has generators and the last names the zone's content (`content_type`: sample ID or instrument).
  bool is_global(std::uint16_t content_type) const noexcept;
};

// Why a header record's zone run does not hold.
enum class ZoneRunError { no_zone, past_end };

// The zones that an instrument or preset record owns: those from `first` to `last` (the next
// record's first index minus 1). `no_zone` when the run is empty or backwards, `past_end` when it
// reaches past the zone list.
std::expected<std::span<const Zone>, ZoneRunError> owned_zones(std::span<const Zone> zones, std::int32_t first,
                                                               std::int32_t last) noexcept;

}  // namespace keldra
