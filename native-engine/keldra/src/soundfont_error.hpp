// `SoundFontError`: why a bank did not load. A bank is refused as a whole on its first error; the
// text form is a lower-case sentence without a final full stop, which the engine wraps in its own
// message.
//
// Threads: any; a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "binary_reader.hpp"

namespace keldra {

class SoundFontError {
 public:
  // In declaration order; each kind's text is given by `text()`.
  enum class Kind {
    read_error,                  // the bank ends inside a chunk, record or identifier
    riff_chunk_not_found,        // the first four bytes are not "RIFF"
    invalid_riff_chunk_type,     // the form type is not "sfbk"
    list_chunk_not_found,        // a list does not start with "LIST"
    invalid_list_chunk_type,     // the INFO, sample or preset data list has another type
    list_contains_unknown_id,    // an unrecognised sub-chunk identifier in one of the lists
    sample_data_not_found,       // no "smpl"
    unsupported_sample_format,   // the wave data begins with "OggS" (compressed, not converted)
    sub_chunk_not_found,         // a required preset data sub-chunk is missing
    invalid_preset_list,
    invalid_instrument_id,       // a preset region names an instrument that does not exist
    invalid_preset,              // a preset has no zone
    preset_not_found,            // fewer than two "phdr" records
    invalid_instrument_list,
    invalid_sample_id,           // an instrument region names a sample that does not exist
    invalid_instrument,          // an instrument has no zone
    instrument_not_found,        // fewer than two "inst" records
    invalid_sample_header_list,
    invalid_zone_list,
    zone_not_found,              // fewer than two bag records
    invalid_generator_list,
    invalid_modulator_list,
    sanity_check_failed,         // an instrument region's sample lies outside the wave data
  };

  static SoundFontError read_error();
  static SoundFontError of(Kind kind);  // a kind that carries nothing
  static SoundFontError invalid_riff_chunk_type(FourCC expected, FourCC found);
  static SoundFontError invalid_list_chunk_type(FourCC expected, FourCC found);
  static SoundFontError list_contains_unknown_id(FourCC id);
  static SoundFontError sub_chunk_not_found(FourCC id);
  static SoundFontError invalid_instrument_id(std::uint64_t preset, std::uint64_t instrument);
  static SoundFontError invalid_preset(std::uint64_t preset);
  static SoundFontError invalid_sample_id(std::uint64_t instrument, std::uint64_t sample);
  static SoundFontError invalid_instrument(std::uint64_t instrument);

  Kind kind() const noexcept { return kind_; }
  // The sentence, for example "the '{}' sub-chunk was not found" with the identifier in place.
  std::string text() const;

 private:
  explicit SoundFontError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  FourCC first_id_, second_id_;
  std::uint64_t first_index_ = 0, second_index_ = 0;
};

}  // namespace keldra
