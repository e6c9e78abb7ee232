/*
 * Checks the opening fields of a list in stream order and returns the counter that bounds the
 * caller's later reads.
 */
#include "list_chunk.hpp"

namespace keldra {

std::expected<ListStart, SoundFontError> read_list_start(BinaryReader& reader, FourCC type) {
  const FourCC id = reader.read_four_cc();
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  if (id != FourCC::of("LIST")) return std::unexpected(SoundFontError::of(SoundFontError::Kind::list_chunk_not_found));
  const std::uint32_t size = reader.read_u32();
  // Must come before the type is read: otherwise has_more would stay true for four bytes past the
  // list.
  ListStart start{size, ReadCounter(reader)};
  const FourCC found = reader.read_four_cc();
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  if (found != type) return std::unexpected(SoundFontError::invalid_list_chunk_type(type, found));
  return start;
}

}  // namespace keldra
