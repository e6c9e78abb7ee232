#include "wire/value_marks.hpp"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace native_engine::wire {
namespace {

// Where a scan stands between two pieces of text: inside a string, and whether the next byte is
// escaped by a backslash that ended the last piece.
struct ScanState {
  bool in_string = false;
  bool escaped = false;
};

std::size_t count_plainly(std::string_view text, ScanState& state) noexcept {
  std::size_t marks = 0;
  for (const char c : text) {
    if (state.escaped) {
      state.escaped = false;
    } else if (state.in_string) {
      if (c == '\\') state.escaped = true;
      else if (c == '"') state.in_string = false;
    } else if (c == '"') {
      state.in_string = true;
    } else {
      marks += (c == ',') | (c == ':') | (c == '[') | (c == '{');
    }
  }
  return marks;
}

#if defined(__SSE2__)
// 64 bytes of text in four vectors.
struct Piece {
  explicit Piece(const char* at) noexcept {
    for (int part = 0; part < 4; ++part) bytes[part] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
  }
  // Bit i set where byte i equals `c`.
  std::uint64_t equal(char c) const noexcept {
    const __m128i wanted = _mm_set1_epi8(c);
    std::uint64_t mask = 0;
    for (int part = 0; part < 4; ++part)
      mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes[part], wanted)))}
              << (16 * part);
    return mask;
  }
  __m128i bytes[4];
};

// Bit i = the parity of the bits 0 to i: with quotes as bits, set from an opening quote up to
// (not including) its closing one.
std::uint64_t prefix_parity(std::uint64_t bits) noexcept {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}
#endif

}  // namespace

std::size_t count_value_marks_plainly(std::string_view text) noexcept {
  ScanState state;
  return count_plainly(text, state);
}

std::size_t count_value_marks(std::string_view text) noexcept {
  ScanState state;
  std::size_t marks = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  // 64 bytes at a time. A piece with a backslash (rare outside long texts of escapes) is counted
  // plainly, so that escaped quotes need no vector rule.
  for (; at + 64 <= text.size(); at += 64) {
    const Piece piece(text.data() + at);
    if (state.escaped || piece.equal('\\') != 0) {
      marks += count_plainly(text.substr(at, 64), state);
      continue;
    }
    const std::uint64_t inside = prefix_parity(piece.equal('"')) ^ (state.in_string ? ~std::uint64_t{0} : 0);
    const std::uint64_t found =
        piece.equal(',') | piece.equal(':') | piece.equal('[') | piece.equal('{');
    marks += static_cast<std::size_t>(std::popcount(found & ~inside));
    state.in_string = (inside >> 63) != 0;
  }
#endif
  return marks + count_plainly(text.substr(at), state);
}

}  // namespace native_engine::wire
