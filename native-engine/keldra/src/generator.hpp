// Generators: the SoundFont 2 parameters that a zone sets, numbered as the SoundFont 2 standard
// numbers them, and the reader of the "pgen" and "igen" sub-chunks.
//
// Threads: any. Reading allocates the list; the constants are compile-time values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "binary_reader.hpp"
#include "soundfont_error.hpp"

namespace keldra {

// The generator types that a region holds a value for: 0 to 60. Types of 61 and above may stand in
// a file and change nothing.
inline constexpr std::size_t generator_count = 61;

// A region's value of every generator type, indexed by type.
using GeneratorValues = std::array<std::int16_t, generator_count>;

namespace generator_type {
inline constexpr std::uint16_t start_address_offset = 0;
inline constexpr std::uint16_t end_address_offset = 1;
inline constexpr std::uint16_t start_loop_address_offset = 2;
inline constexpr std::uint16_t end_loop_address_offset = 3;
inline constexpr std::uint16_t start_address_coarse_offset = 4;
inline constexpr std::uint16_t modulation_lfo_to_pitch = 5;
inline constexpr std::uint16_t vibrato_lfo_to_pitch = 6;
inline constexpr std::uint16_t modulation_envelope_to_pitch = 7;
inline constexpr std::uint16_t initial_filter_cutoff_frequency = 8;
inline constexpr std::uint16_t initial_filter_q = 9;
inline constexpr std::uint16_t modulation_lfo_to_filter_cutoff_frequency = 10;
inline constexpr std::uint16_t modulation_envelope_to_filter_cutoff_frequency = 11;
inline constexpr std::uint16_t end_address_coarse_offset = 12;
inline constexpr std::uint16_t modulation_lfo_to_volume = 13;
inline constexpr std::uint16_t unused_1 = 14;
inline constexpr std::uint16_t chorus_effects_send = 15;
inline constexpr std::uint16_t reverb_effects_send = 16;
inline constexpr std::uint16_t pan = 17;
inline constexpr std::uint16_t unused_2 = 18;
inline constexpr std::uint16_t unused_3 = 19;
inline constexpr std::uint16_t unused_4 = 20;
inline constexpr std::uint16_t delay_modulation_lfo = 21;
inline constexpr std::uint16_t frequency_modulation_lfo = 22;
inline constexpr std::uint16_t delay_vibrato_lfo = 23;
inline constexpr std::uint16_t frequency_vibrato_lfo = 24;
inline constexpr std::uint16_t delay_modulation_envelope = 25;
inline constexpr std::uint16_t attack_modulation_envelope = 26;
inline constexpr std::uint16_t hold_modulation_envelope = 27;
inline constexpr std::uint16_t decay_modulation_envelope = 28;
inline constexpr std::uint16_t sustain_modulation_envelope = 29;
inline constexpr std::uint16_t release_modulation_envelope = 30;
inline constexpr std::uint16_t key_number_to_modulation_envelope_hold = 31;
inline constexpr std::uint16_t key_number_to_modulation_envelope_decay = 32;
inline constexpr std::uint16_t delay_volume_envelope = 33;
inline constexpr std::uint16_t attack_volume_envelope = 34;
inline constexpr std::uint16_t hold_volume_envelope = 35;
inline constexpr std::uint16_t decay_volume_envelope = 36;
inline constexpr std::uint16_t sustain_volume_envelope = 37;
inline constexpr std::uint16_t release_volume_envelope = 38;
inline constexpr std::uint16_t key_number_to_volume_envelope_hold = 39;
inline constexpr std::uint16_t key_number_to_volume_envelope_decay = 40;
inline constexpr std::uint16_t instrument = 41;
inline constexpr std::uint16_t reserved_1 = 42;
inline constexpr std::uint16_t key_range = 43;
inline constexpr std::uint16_t velocity_range = 44;
inline constexpr std::uint16_t start_loop_address_coarse_offset = 45;
inline constexpr std::uint16_t key_number = 46;
inline constexpr std::uint16_t velocity = 47;
inline constexpr std::uint16_t initial_attenuation = 48;
inline constexpr std::uint16_t reserved_2 = 49;
inline constexpr std::uint16_t end_loop_address_coarse_offset = 50;
inline constexpr std::uint16_t coarse_tune = 51;
inline constexpr std::uint16_t fine_tune = 52;
inline constexpr std::uint16_t sample_id = 53;
inline constexpr std::uint16_t sample_modes = 54;
inline constexpr std::uint16_t reserved_3 = 55;
inline constexpr std::uint16_t scale_tuning = 56;
inline constexpr std::uint16_t exclusive_class = 57;
inline constexpr std::uint16_t overriding_root_key = 58;
inline constexpr std::uint16_t unused_5 = 59;
inline constexpr std::uint16_t end_operator = 60;
}  // namespace generator_type

// One generator of a zone, as read from "pgen" or "igen". For the key range and velocity range
// types the amount's low byte is the lower bound and its high byte the upper bound.
struct Generator {
  std::uint16_t type = 0;
  std::int16_t amount = 0;

  // The generators of one sub-chunk of `size` bytes (4 bytes each, the terminal record dropped), or
  // "the generator list is invalid" when the size is 0 or not a multiple of 4.
  static std::expected<std::vector<Generator>, SoundFontError> read_from_chunk(BinaryReader& reader,
                                                                               std::uint32_t size);
};

// The lower and upper bound (inclusive, 0 to 255) that a range value holds.
constexpr int range_low(std::int16_t value) noexcept { return static_cast<std::uint16_t>(value) & 0xFF; }
constexpr int range_high(std::int16_t value) noexcept { return static_cast<std::uint16_t>(value) >> 8; }

}  // namespace keldra
