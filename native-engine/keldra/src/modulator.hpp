// Modulators: the SoundFont 2 records that route note data into generator values. This synthesizer
// honours the sources that are fixed when a note starts (its key, its velocity and the constant
// source); a modulator fed by a MIDI controller or other channel state contributes nothing. Lists are
// read and merged when a bank is read; `Modulator::accumulate` turns a region's list into one sum per
// generator when a note starts.
//
// Threads: lists are immutable parts of a bank and read from any thread. `accumulate` and
// `source_value` run on the audio thread: they allocate nothing and never fail.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "binary_reader.hpp"
#include "generator.hpp"
#include "soundfont_error.hpp"

namespace keldra {

// One sum per generator type (0 to 60) that the modulators of a note add to; all start at 0.
using ModulatorSums = std::array<float, generator_count>;

// One 10-byte "pmod" or "imod" record. A source encodes: bits 0-6 the index (0 no controller,
// 2 note-on velocity, 3 note-on key), bit 7 "the index is a MIDI controller", bit 8 direction
// (set: from maximum to minimum), bit 9 polarity (set: bipolar), bits 10-15 the curve (0 linear,
// 1 concave, 2 convex, 3 switch, others linear).
struct Modulator {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;  // the generator type whose sum receives the result
  std::int16_t amount = 0;
  std::uint16_t amount_source = 0;
  std::uint16_t transform = 0;    // 2: absolute value of the result; anything else: unchanged

  friend bool operator==(const Modulator&, const Modulator&) = default;

  // The modulators of one sub-chunk of `size` bytes, the terminal record dropped (so sizes 0 and 10
  // both give an empty list), or "the modulator list is invalid" when the size is not a multiple
  // of 10.
  static std::expected<std::vector<Modulator>, SoundFontError> read_from_chunk(BinaryReader& reader,
                                                                               std::uint32_t size);

  // The two modulators every instrument region starts from: velocity to initial attenuation
  // (concave, 960 cB) and velocity to initial filter cutoff (linear, -2400 cents, switched by the
  // velocity so that it acts only on velocities below 64).
  static std::span<const Modulator, 2> defaults() noexcept;

  // A copy of `base` in which each addition, in order, replaces the first entry with the same
  // source, destination, amount source and transform (the amount is not compared), or is appended
  // when there is none. The additions taken so far count as entries.
  static std::vector<Modulator> merge(std::span<const Modulator> base, std::span<const Modulator> additions);

  // Adds each honoured modulator's result for this key and velocity to the sum of its destination:
  // amount-source value x (source value x amount), made absolute by transform 2. Destinations of 61
  // and above, and modulators with a source that is not honoured, add nothing. Audio thread.
  static void accumulate(std::span<const Modulator> modulators, std::int32_t key, std::int32_t velocity,
                         ModulatorSums& sums) noexcept;
};

// The value of one source encoding for a note: 1 for the constant source (index 0), a curve of the
// velocity or key scaled to 0..1 (unipolar) or -1..1 (bipolar), or none for a source that this
// synthesizer does not feed (a MIDI controller, any other index). Audio thread.
std::optional<float> source_value(std::uint16_t source, std::int32_t key, std::int32_t velocity) noexcept;

}  // namespace keldra
