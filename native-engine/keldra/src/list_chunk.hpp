// The start of one of a bank's three top-level lists ("LIST", size, type), shared by the readers of
// the INFO, sample data and preset data lists.
//
// Threads: any; the reader's thread.
#pragma once

#include <cstdint>
#include <expected>

#include "binary_reader.hpp"
#include "soundfont_error.hpp"

namespace keldra {

struct ListStart {
  std::uint32_t size;   // the list's size field
  ReadCounter counter;  // started right after the size field, so the type counts
  // True while the list's reader has bytes of the list left to read.
  bool has_more() const noexcept { return counter.bytes_read() < size; }
};

// Reads "LIST" (else "the LIST chunk was not found"), the size and the type, which must be `type`.
std::expected<ListStart, SoundFontError> read_list_start(BinaryReader& reader, FourCC type);

}  // namespace keldra
