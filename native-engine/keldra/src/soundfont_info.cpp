/*
 * Reads a bank's INFO list into one struct by walking its sub-chunks in whatever order they come.
 * Each identifier selects either a version, read on the spot, or a text field, filled by one
 * shared read at the end of the loop. The first failure ends the reading and no partly filled
 * result is returned.
 */
#include "soundfont_info.hpp"

#include "list_chunk.hpp"

namespace keldra::soundfont_info {

namespace {

SoundFontVersion read_version(BinaryReader& reader) noexcept {
  // Always four bytes, whatever the size field says.
  SoundFontVersion version;
  version.major_version = reader.read_u16();
  version.minor_version = reader.read_u16();
  return version;
}

}  // namespace

std::expected<SoundFontInfo, SoundFontError> SoundFontInfo::create(BinaryReader& reader) {
  auto list = read_list_start(reader, FourCC::of("INFO"));
  if (!list) return std::unexpected(list.error());
  SoundFontInfo info;
  while (list->has_more()) {
    const FourCC id = reader.read_four_cc();
    const std::uint32_t size = reader.read_u32();
    // Tested before the identifier is compared, so a header cut short is reported as a read error
    // and not as an unknown identifier.
    if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
    // Stays null for the two versions, whose bytes are already consumed by the time the shared
    // text read is reached.
    std::string* text = nullptr;
    if (id == FourCC::of("ifil"))
      info.version = read_version(reader);
    else if (id == FourCC::of("iver"))
      info.rom_version = read_version(reader);
    else if (id == FourCC::of("isng"))
      text = &info.target_sound_engine;
    else if (id == FourCC::of("INAM"))
      text = &info.bank_name;
    else if (id == FourCC::of("irom"))
      text = &info.rom_name;
    else if (id == FourCC::of("ICRD"))
      text = &info.creation_date;
    else if (id == FourCC::of("IENG"))
      text = &info.author;
    else if (id == FourCC::of("IPRD"))
      text = &info.target_product;
    else if (id == FourCC::of("ICOP"))
      text = &info.copyright;
    else if (id == FourCC::of("ICMT"))
      text = &info.comments;
    else if (id == FourCC::of("ISFT"))
      text = &info.tools;
    else
      return std::unexpected(SoundFontError::list_contains_unknown_id(id));
    // If an identifier occurs twice, the later text replaces the earlier one.
    if (text) *text = reader.read_fixed_length_string(size);
    if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  }
  return info;
}

}  // namespace keldra::soundfont_info
