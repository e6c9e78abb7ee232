/*
 * Decodes a run of fixed-size sample records. `read_from_chunk` checks the size, takes the whole
 * block from the caller's reader and lets `create` walk a second reader over just those bytes.
 */
#include "sample_header.hpp"

namespace keldra {

namespace {
constexpr std::size_t record_size = 46;
}

SampleHeader SampleHeader::create(BinaryReader& reader) {
  // The reads follow the record's byte order and must not be rearranged: 20 + 5 * 4 + 1 + 1 + 2 +
  // 2 = 46.
  SampleHeader header;
  header.name = reader.read_fixed_length_string(20);
  header.start = reader.read_i32();
  header.end = reader.read_i32();
  header.start_loop = reader.read_i32();
  header.end_loop = reader.read_i32();
  header.sample_rate = reader.read_i32();
  header.original_pitch = reader.read_u8();
  header.pitch_correction = reader.read_i8();
  header.link = reader.read_u16();
  header.sample_type = reader.read_u16();
  return header;
}

std::expected<std::vector<SampleHeader>, SoundFontError> SampleHeader::read_from_chunk(BinaryReader& reader,
                                                                                       std::uint32_t size) {
  if (size == 0 || size % record_size != 0)
    return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_sample_header_list));
  auto bytes = reader.take(size);
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  BinaryReader records(bytes);
  const std::size_t count = size / record_size;
  std::vector<SampleHeader> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) list.push_back(create(records));
  // The size check guarantees at least one record here. 46 bytes give an empty list, 92 bytes one
  // header.
  list.pop_back();  // the terminal record
  return list;
}

}  // namespace keldra
