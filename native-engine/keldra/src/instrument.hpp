// Instruments: the "inst" records (`InstrumentInfo`) and the instruments they make, each a list of
// `InstrumentRegion`s with full generator values, a merged modulator list and its own copy of the
// sample's positions.
//
// Threads: built once while a bank is read; immutable afterwards and read from any thread (the
// audio thread reads regions while it starts and plays voices).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "binary_reader.hpp"
#include "generator.hpp"
#include "modulator.hpp"
#include "sample_header.hpp"
#include "soundfont_error.hpp"
#include "zone.hpp"

namespace keldra {

// One "inst" record. The last zone index is the next record's first zone index minus 1; the
// terminal record's is 0.
struct InstrumentInfo {
  std::string name;
  std::int32_t zone_start_index = 0;
  std::int32_t zone_end_index = 0;

  // The records of one sub-chunk of `size` bytes, terminal record included, or "the instrument list
  // is invalid" when the size is 0 or not a multiple of 22.
  static std::expected<std::vector<InstrumentInfo>, SoundFontError> read_from_chunk(BinaryReader& reader,
                                                                                    std::uint32_t size);
};

// A sample's positions in the wave data with a region's offset generators applied.
struct SamplePositions {
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t loop_start = 0;
  std::int32_t loop_end = 0;
};

// One local zone of an instrument, made whole: the instrument defaults, then the global zone's
// generators, then the zone's own.
struct InstrumentRegion {
  // Merged: the default modulators, then the global zone's, then the zone's own.
  std::vector<Modulator> modulators;
  // Copied from the sample header that generator 53 names.
  std::int32_t sample_start = 0;
  std::int32_t sample_end = 0;
  std::int32_t sample_start_loop = 0;
  std::int32_t sample_end_loop = 0;
  std::int32_t sample_sample_rate = 0;       // Hz; above 0 in every bank that loads
  std::int32_t sample_original_pitch = 0;    // the recorded MIDI key, 0 to 255
  std::int32_t sample_pitch_correction = 0;  // cents
  GeneratorValues generators{};

  // The region of `local` in the instrument at `instrument` (its position, for error texts), with
  // `global` (an empty zone when the instrument has none). Fails with "the instrument with the ID
  // '{}' contains an invalid sample ID '{}'".
  static std::expected<InstrumentRegion, SoundFontError> create(std::int32_t instrument, const Zone& global,
                                                                const Zone& local,
                                                                std::span<const SampleHeader> samples);

  std::int16_t generator(std::uint16_t type) const noexcept { return generators[type]; }
  // True when both the key range and the velocity range (inclusive) hold the note.
  bool contains(std::int32_t key, std::int32_t velocity) const noexcept;
  // The sample's start, end, loop start and loop end plus the fine and coarse (x 32768) offset
  // generators, in wrapping signed 32-bit arithmetic. In a bank that loaded, start is at least 0 and
  // below end, end and loop end lie inside the wave data and loop start is at least 0 (it may lie
  // past the data: such a loop never plays, because it does not end after it starts).
  SamplePositions sample_positions() const noexcept;
};

struct Instrument {
  std::string name;
  std::vector<InstrumentRegion> regions;  // one per local zone, in zone order

  // One instrument per record but the terminal one. Fails with "no valid instrument was found",
  // "the instrument with the ID '{}' has no zone", "the instrument list is invalid" (zones past the
  // end of the zone list) or a region's error.
  static std::expected<std::vector<Instrument>, SoundFontError> create(std::span<const InstrumentInfo> infos,
                                                                       std::span<const Zone> zones,
                                                                       std::span<const SampleHeader> samples);
};

}  // namespace keldra
