// RIFF chunks of a SoundFont file in memory: splitting a byte span into the chunks that follow each
// other, writing a chunk or a list, and the little-endian fields they are made of.
//
// Threads: any; keeps nothing. Splitting allocates the chunk list only; its chunks are views of the
// span split.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::sf3 {

using Bytes = std::vector<std::uint8_t>;

// One chunk as split from a byte span: its identifier and a view of its data (without the pad
// byte), valid as long as the span it was split from.
struct Chunk {
  std::string_view id;  // four bytes, in the split span
  std::span<const std::uint8_t> data;
};

// The chunks that follow each other in `bytes` (identifier, size, data, a zero pad byte after odd
// data; a byte after odd data that is not zero starts the next chunk).
// Fewer than 8 trailing bytes are ignored and a missing last pad byte is accepted; a chunk whose
// data runs past the end gives "The {} chunk runs past the end of the file".
std::expected<std::vector<Chunk>, std::string> chunks(std::span<const std::uint8_t> bytes);

// Appends one chunk: `id` (four bytes), the data length, the data and a zero pad byte when the
// length is odd. The data must be shorter than 4 GiB.
void write_chunk(Bytes& out, std::string_view id, std::span<const std::uint8_t> data);

// Appends one list: "LIST", the data length + 4, `type` (four bytes), the data and a zero pad byte
// when the length is odd.
void write_list(Bytes& out, std::string_view type, std::span<const std::uint8_t> data);

// The little-endian 32-bit field at `at` (four bytes there must exist).
inline std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
inline void set32(Bytes& bytes, std::size_t at, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put16(Bytes& out, std::uint16_t value);
void put32(Bytes& out, std::uint32_t value);
// Four bytes of `id`, spaces for what it lacks.
void put_id(Bytes& out, std::string_view id);
// The identifier in the first four bytes (which must exist).
inline std::string_view id_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), 4};
}

// The bytes a chunk or a list of `data` bytes takes in a file, its header and pad byte included.
inline std::uint64_t chunk_length(std::uint64_t data) { return 8 + data + (data & 1); }
inline std::uint64_t list_length(std::uint64_t data) { return 12 + data + (data & 1); }

}  // namespace native_engine::sf3
