/*
 * Routes each read through `take`, where `can_take` alone decides whether the bytes are there. The
 * number reads turn the empty view of a failure into zero, and the signed ones convert the
 * unsigned result.
 */
#include "binary_reader.hpp"

#include <cstring>

namespace keldra {

namespace {

char visible_or_question_mark(std::uint8_t byte) noexcept {
  return byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '?';
}

}  // namespace

FourCC FourCC::from_bytes(std::span<const std::uint8_t, 4> bytes) noexcept {
  FourCC id;
  for (std::size_t i = 0; i < 4; ++i) id.chars_[i] = visible_or_question_mark(bytes[i]);
  return id;
}

FourCC FourCC::of(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
  return from_bytes(bytes);
}

std::string FourCC::text() const { return std::string(chars_.data(), chars_.size()); }

bool BinaryReader::can_take(std::size_t count) noexcept {
  // Comparing with what is left, not adding to `position_`, keeps a huge count from overflowing.
  // `ok_` also makes a zero-byte take fail after a failure.
  if (ok_ && count <= remaining()) return true;
  // Nothing more is read once a read has failed: the read that found the bank's end ends the read.
  ok_ = false;
  // Leaves `remaining()` at 0; a `ReadCounter` then counts the skipped bytes too.
  position_ = bytes_.size();
  return false;
}

std::span<const std::uint8_t> BinaryReader::take(std::size_t count) noexcept {
  if (!can_take(count)) return {};
  auto view = bytes_.subspan(position_, count);
  position_ += count;
  return view;
}

FourCC BinaryReader::read_four_cc() noexcept {
  auto bytes = take(4);
  if (bytes.size() != 4) return FourCC{};
  return FourCC::from_bytes(bytes.first<4>());
}

std::string BinaryReader::read_fixed_length_string(std::size_t count) {
  auto bytes = take(count);
  std::string text;
  for (auto byte : bytes) {
    // The whole field is already taken, so stopping early still leaves the cursor behind its
    // padding.
    if (byte == 0) break;
    text += byte >= 9 && byte <= 126 ? static_cast<char>(byte) : '?';
  }
  return text;
}

std::uint8_t BinaryReader::read_u8() noexcept {
  auto bytes = take(1);
  return bytes.empty() ? 0 : bytes[0];
}

std::int8_t BinaryReader::read_i8() noexcept { return static_cast<std::int8_t>(read_u8()); }

std::uint16_t BinaryReader::read_u16() noexcept {
  auto bytes = take(2);
  if (bytes.size() != 2) return 0;
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::int16_t BinaryReader::read_i16() noexcept { return static_cast<std::int16_t>(read_u16()); }

std::uint32_t BinaryReader::read_u32() noexcept {
  auto bytes = take(4);
  if (bytes.size() != 4) return 0;
  // Widened before the shift, since a byte promotes to signed int and a top byte of 0x80 would
  // reach its sign bit.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::int32_t BinaryReader::read_i32() noexcept { return static_cast<std::int32_t>(read_u32()); }

}  // namespace keldra
