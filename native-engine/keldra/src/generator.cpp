/*
 * Decodes a sub-chunk of fixed-size generator records into a list, checking the size before it
 * reads.
 */
#include "generator.hpp"

namespace keldra {

std::expected<std::vector<Generator>, SoundFontError> Generator::read_from_chunk(BinaryReader& reader,
                                                                                 std::uint32_t size) {
  constexpr std::size_t record_size = 4;
  if (size == 0 || size % record_size != 0)
    return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_generator_list));
  // Taking the whole sub-chunk first leaves a single read to check before the records are decoded.
  auto bytes = reader.take(size);
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  BinaryReader records(bytes);
  const std::size_t count = size / record_size;
  std::vector<Generator> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Generator g;
    g.type = records.read_u16();
    g.amount = records.read_i16();
    list.push_back(g);
  }
  // The size check guarantees at least one record here; a sub-chunk of 4 bytes gives an empty
  // list.
  list.pop_back();  // the terminal record
  return list;
}

}  // namespace keldra
