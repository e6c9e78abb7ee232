// `SampleHeader`: one record of a bank's "shdr" sub-chunk, which says where a sample lies in the
// bank's wave data and how it was recorded.
//
// Threads: any; plain values, immutable once the bank is read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "binary_reader.hpp"
#include "soundfont_error.hpp"

namespace keldra {

struct SampleHeader {
  std::string name;
  // Positions in the bank's wave data (points, not bytes); end and loop end are one past the last
  // point. As read from the file: the bank's sanity check, not this record, vouches for them.
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t start_loop = 0;
  std::int32_t end_loop = 0;
  std::int32_t sample_rate = 0;      // Hz
  std::uint8_t original_pitch = 0;   // the recorded MIDI key
  std::int8_t pitch_correction = 0;  // cents
  std::uint16_t link = 0;            // held, not played from
  std::uint16_t sample_type = 0;     // held, not played from

  // Reads one 46-byte record.
  static SampleHeader create(BinaryReader& reader);
  // The headers of one sub-chunk of `size` bytes, the terminal record dropped, or "the sample header
  // list is invalid" when the size is 0 or not a multiple of 46.
  static std::expected<std::vector<SampleHeader>, SoundFontError> read_from_chunk(BinaryReader& reader,
                                                                                  std::uint32_t size);
};

}  // namespace keldra
