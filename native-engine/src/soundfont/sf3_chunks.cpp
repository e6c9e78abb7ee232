#include "soundfont/sf3_chunks.hpp"

#include "base/text.hpp"

namespace native_engine::sf3 {

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_id(Bytes& out, std::string_view id) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < id.size() ? static_cast<std::uint8_t>(id[i]) : ' ');
}

std::expected<std::vector<Chunk>, std::string> chunks(std::span<const std::uint8_t> bytes) {
  std::vector<Chunk> list;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const auto id = id_of(bytes.subspan(at, 4));
    const std::uint64_t size = get32(bytes, at + 4);
    if (size + 8 > bytes.size() - at)
      return std::unexpected(text::fill("The {} chunk runs past the end of the file", text::repair_utf8(id)));
    list.push_back({id, bytes.subspan(at + 8, static_cast<std::size_t>(size))});
    at += 8 + static_cast<std::size_t>(size);
    // Odd data is followed by a zero pad byte. Some SF3 writers leave it out (MuseScore's banks
    // have an odd "smpl" with the next list right after it), and an identifier never starts with
    // a zero byte, so a byte that is not zero is taken as the next chunk's start. A last chunk
    // without its pad byte is accepted: the loop ends when too few bytes are left.
    if ((size & 1) && at < bytes.size() && bytes[at] == 0) ++at;
  }
  return list;
}

void write_chunk(Bytes& out, std::string_view id, std::span<const std::uint8_t> data) {
  put_id(out, id);
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() & 1) out.push_back(0);
}

void write_list(Bytes& out, std::string_view type, std::span<const std::uint8_t> data) {
  put_id(out, "LIST");
  put32(out, static_cast<std::uint32_t>(data.size() + 4));
  put_id(out, type);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() & 1) out.push_back(0);
}

}  // namespace native_engine::sf3
