// The INFO list of a bank: its versions and descriptive texts. Kept with the bank; nothing plays
// from it.
//
// Threads: any; read once while a bank is read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "binary_reader.hpp"
#include "soundfont_error.hpp"

namespace keldra::soundfont_info {

struct SoundFontVersion {
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;
};

// One value per INFO sub-chunk; versions 0.0 and texts empty when the sub-chunk is absent.
struct SoundFontInfo {
  SoundFontVersion version;           // "ifil"
  std::string target_sound_engine;    // "isng"
  std::string bank_name;              // "INAM"
  std::string rom_name;               // "irom"
  SoundFontVersion rom_version;       // "iver"
  std::string creation_date;          // "ICRD"
  std::string author;                 // "IENG"
  std::string target_product;         // "IPRD"
  std::string copyright;              // "ICOP"
  std::string comments;               // "ICMT"
  std::string tools;                  // "ISFT"

  // Reads the list from "LIST" on: its size, its type (which must be "INFO") and its sub-chunks.
  static std::expected<SoundFontInfo, SoundFontError> create(BinaryReader& reader);
};

}  // namespace keldra::soundfont_info
