/*
 * Builds the errors that say why a bank was refused and turns each into one sentence. The factory
 * functions store a kind plus the identifiers or indices that kind needs, in two shared pairs of
 * slots whose meaning depends on the kind. text() later switches on the kind and puts the slots
 * into the sentence, so the order in which a factory fills them must match the order in which
 * text() reads them.
 */
#include "soundfont_error.hpp"

#include <type_traits>

namespace keldra {

SoundFontError SoundFontError::read_error() { return SoundFontError(Kind::read_error); }

// Leaves the identifiers and indices at their defaults. A kind whose sentence carries values needs
// its own factory: of(Kind::invalid_preset) would name preset '0' whatever the real one was.
SoundFontError SoundFontError::of(Kind kind) { return SoundFontError(kind); }

// The expected type goes in the first slot and the found one in the second; swapping them would
// reverse the sentence.
SoundFontError SoundFontError::invalid_riff_chunk_type(FourCC expected, FourCC found) {
  SoundFontError error(Kind::invalid_riff_chunk_type);
  error.first_id_ = expected;
  error.second_id_ = found;
  return error;
}

SoundFontError SoundFontError::invalid_list_chunk_type(FourCC expected, FourCC found) {
  SoundFontError error(Kind::invalid_list_chunk_type);
  error.first_id_ = expected;
  error.second_id_ = found;
  return error;
}

SoundFontError SoundFontError::list_contains_unknown_id(FourCC id) {
  SoundFontError error(Kind::list_contains_unknown_id);
  error.first_id_ = id;
  return error;
}

SoundFontError SoundFontError::sub_chunk_not_found(FourCC id) {
  SoundFontError error(Kind::sub_chunk_not_found);
  error.first_id_ = id;
  return error;
}

// The owner goes first and the bad reference second: (3, 40) reads "the preset with the ID '3'
// contains an invalid instrument ID '40'".
SoundFontError SoundFontError::invalid_instrument_id(std::uint64_t preset, std::uint64_t instrument) {
  SoundFontError error(Kind::invalid_instrument_id);
  error.first_index_ = preset;
  error.second_index_ = instrument;
  return error;
}

SoundFontError SoundFontError::invalid_preset(std::uint64_t preset) {
  SoundFontError error(Kind::invalid_preset);
  error.first_index_ = preset;
  return error;
}

// Here the first index is an instrument, where invalid_instrument_id puts a preset, so the indices
// mean nothing without the kind.
SoundFontError SoundFontError::invalid_sample_id(std::uint64_t instrument, std::uint64_t sample) {
  SoundFontError error(Kind::invalid_sample_id);
  error.first_index_ = instrument;
  error.second_index_ = sample;
  return error;
}

SoundFontError SoundFontError::invalid_instrument(std::uint64_t instrument) {
  SoundFontError error(Kind::invalid_instrument);
  error.first_index_ = instrument;
  return error;
}

std::string SoundFontError::text() const {
  // Appended piece by piece: g++ 12 warns wrongly about "'" + text chains (-Wrestrict).
  auto quoted = [](const auto& value) {
    std::string text(1, '\'');
    // decltype(value) is a const reference, so it is decayed before the comparison. The branch is
    // chosen at compile time because std::to_string takes numbers only, not a FourCC.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, FourCC>)
      text += value.text();
    else
      text += std::to_string(value);
    text += '\'';
    return text;
  };
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // kind added without a sentence.
  switch (kind_) {
    case Kind::read_error: return std::string(read_error_text);
    case Kind::riff_chunk_not_found: return "the RIFF chunk was not found";
    case Kind::invalid_riff_chunk_type:
      return "the type of the RIFF chunk must be " + quoted(first_id_) + ", but was " + quoted(second_id_);
    case Kind::list_chunk_not_found: return "the LIST chunk was not found";
    case Kind::invalid_list_chunk_type:
      return "the type of the LIST chunk must be " + quoted(first_id_) + ", but was " + quoted(second_id_);
    case Kind::list_contains_unknown_id: return "the INFO list contains an unknown ID " + quoted(first_id_);
    case Kind::sample_data_not_found: return "no valid sample data was found";
    case Kind::unsupported_sample_format: return "SoundFont3 is not yet supported";
    case Kind::sub_chunk_not_found: return "the " + quoted(first_id_) + " sub-chunk was not found";
    case Kind::invalid_preset_list: return "the preset list is invalid";
    case Kind::invalid_instrument_id:
      return "the preset with the ID " + quoted(first_index_) + " contains an invalid instrument ID " +
             quoted(second_index_);
    case Kind::invalid_preset: return "the preset with the ID " + quoted(first_index_) + " has no zone";
    case Kind::preset_not_found: return "no valid preset was found";
    case Kind::invalid_instrument_list: return "the instrument list is invalid";
    case Kind::invalid_sample_id:
      return "the instrument with the ID " + quoted(first_index_) + " contains an invalid sample ID " +
             quoted(second_index_);
    case Kind::invalid_instrument: return "the instrument with the ID " + quoted(first_index_) + " has no zone";
    case Kind::instrument_not_found: return "no valid instrument was found";
    case Kind::invalid_sample_header_list: return "the sample header list is invalid";
    case Kind::invalid_zone_list: return "the zone list is invalid";
    case Kind::zone_not_found: return "no valid zone was found";
    case Kind::invalid_generator_list: return "the generator list is invalid";
    case Kind::invalid_modulator_list: return "the modulator list is invalid";
    case Kind::sanity_check_failed: return "sanity check failed";
  }
  // Reached only if kind_ holds a value that is none of the enumerators; it keeps the function
  // from ending without a return.
  return "the SoundFont is invalid";
}

}  // namespace keldra
