// Presets: the "phdr" records (`PresetInfo`) and the presets they make, each a list of
// `PresetRegion`s whose generator values are added to those of the instrument regions they name.
//
// Threads: built once while a bank is read; immutable afterwards and read from any thread (the
// audio thread looks presets and regions up at note-on).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "binary_reader.hpp"
#include "generator.hpp"
#include "instrument.hpp"
#include "modulator.hpp"
#include "soundfont_error.hpp"
#include "zone.hpp"

namespace keldra {

// One "phdr" record. The last zone index is the next record's first zone index minus 1; the
// terminal record's is 0.
struct PresetInfo {
  std::string name;
  std::int32_t patch_number = 0;
  std::int32_t bank_number = 0;
  std::int32_t zone_start_index = 0;
  std::int32_t zone_end_index = 0;
  std::int32_t library = 0;
  std::int32_t genre = 0;
  std::int32_t morphology = 0;

  // The records of one sub-chunk of `size` bytes, terminal record included, or "the preset list is
  // invalid" when the size is 0 or not a multiple of 38.
  static std::expected<std::vector<PresetInfo>, SoundFontError> read_from_chunk(BinaryReader& reader,
                                                                                std::uint32_t size);
};

// One local zone of a preset: every generator 0 but the key and velocity ranges (0 to 127), then
// the global zone's generators, then the zone's own. Values are relative to the instrument's.
struct PresetRegion {
  // Merged: the global zone's modulators, then the zone's own (no default modulators here).
  std::vector<Modulator> modulators;
  std::int32_t instrument = 0;  // position in the bank's instrument list (generator 41)
  GeneratorValues generators{};

  // The regions of the preset at `preset` (its position, for error texts) made of its `zones`.
  // Fails with "the preset with the ID '{}' contains an invalid instrument ID '{}'".
  static std::expected<std::vector<PresetRegion>, SoundFontError> create(std::int32_t preset,
                                                                         std::span<const Zone> zones,
                                                                         std::span<const Instrument> instruments);

  std::int16_t generator(std::uint16_t type) const noexcept { return generators[type]; }
  // True when both the key range and the velocity range (inclusive) hold the note.
  bool contains(std::int32_t key, std::int32_t velocity) const noexcept;
};

struct Preset {
  std::string name;
  std::int32_t patch_number = 0;
  std::int32_t bank_number = 0;
  std::int32_t library = 0;     // held; nothing reads it
  std::int32_t genre = 0;       // held; nothing reads it
  std::int32_t morphology = 0;  // held; nothing reads it
  std::vector<PresetRegion> regions;  // one per local zone, in zone order

  // One preset per record but the terminal one. Fails with "no valid preset was found", "the
  // preset with the ID '{}' has no zone", "the preset list is invalid" (zones past the end of the
  // zone list) or a region's error.
  static std::expected<std::vector<Preset>, SoundFontError> create(std::span<const PresetInfo> infos,
                                                                   std::span<const Zone> zones,
                                                                   std::span<const Instrument> instruments);
};

}  // namespace keldra
