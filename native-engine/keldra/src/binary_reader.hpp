// Little-endian reading of a SoundFont bank held in memory: `BinaryReader` is a cursor over the
// bank's bytes, `ReadCounter` counts what was read of one list, `FourCC` is a chunk identifier.
//
// Threads: any; a reader belongs to the one thread that reads a bank. Nothing here allocates except
// the texts of `read_fixed_length_string` and `FourCC::text`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace keldra {

// A four-byte chunk identifier. Bytes outside 32 to 126 are held as '?', so identifiers compare
// after that replacement and always print as four visible characters.
class FourCC {
 public:
  constexpr FourCC() = default;
  // The identifier of four bytes as they stand in a file.
  static FourCC from_bytes(std::span<const std::uint8_t, 4> bytes) noexcept;
  // The identifier spelled by four characters ("RIFF"); a longer or shorter text is a bug.
  static FourCC of(std::string_view text) noexcept;

  // The four characters in file order.
  std::string text() const;
  friend bool operator==(const FourCC&, const FourCC&) = default;

 private:
  std::array<char, 4> chars_{'?', '?', '?', '?'};
};

// The text of the error that a read past the end of the bank gives.
inline constexpr std::string_view read_error_text = "failed to fill whole buffer";

// A cursor over bytes in memory. A read either takes exactly its bytes or fails; a failed read
// leaves the reader failed (`ok()` false), takes nothing more and gives zero values from then on,
// so a caller checks `ok()` before it acts on what it read. The bytes must outlive the reader.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  bool ok() const noexcept { return ok_; }
  // Bytes taken so far, and bytes left.
  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return bytes_.size() - position_; }

  FourCC read_four_cc() noexcept;
  // Exactly `count` bytes; the text ends at the first zero byte (or after `count` bytes), and each
  // byte below 9 or above 126 reads as '?'.
  std::string read_fixed_length_string(std::size_t count);
  std::int8_t read_i8() noexcept;
  std::uint8_t read_u8() noexcept;
  std::int16_t read_i16() noexcept;
  std::uint16_t read_u16() noexcept;
  std::int32_t read_i32() noexcept;
  std::uint32_t read_u32() noexcept;
  // The next `count` bytes as a view into the bank (empty and failed when fewer are left).
  std::span<const std::uint8_t> take(std::size_t count) noexcept;
  // Moves on by `count` bytes without looking at them.
  void skip(std::size_t count) noexcept { take(count); }

 private:
  // Marks the reader failed when fewer than `count` bytes are left.
  bool can_take(std::size_t count) noexcept;

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// Counts the bytes read through one reader from the moment it is made: a list's reader stops once
// it has read the list's size field's worth of bytes.
class ReadCounter {
 public:
  explicit ReadCounter(const BinaryReader& reader) noexcept : reader_(reader), start_(reader.position()) {}
  std::size_t bytes_read() const noexcept { return reader_.position() - start_; }

 private:
  const BinaryReader& reader_;
  std::size_t start_;
};

}  // namespace keldra
