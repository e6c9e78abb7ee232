/*
 * Checks, repairs, trims and cuts UTF-8 text and prints numbers. The UTF-8 readers all step
 * through the bytes with one strict decoder, which reports ill-formed input as length 0. Each
 * caller gives that its own meaning: validation fails, repair substitutes, trimming stops and
 * counting moves on by one byte.
 */
#include "base/text.hpp"

#include <cmath>
#include <cstdlib>

namespace native_engine::text {
namespace {

// Decodes one UTF-8 sequence at `at`; returns its length, or 0 when it is ill-formed.
std::size_t decode_one(std::string_view bytes, std::size_t at, char32_t& out) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length;
  char32_t value, minimum;
  // C0 and C1 could only begin overlong forms, and F5 upwards only values past U+10FFFF, so these
  // leads fall through to the refusal, as do stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // `minimum` catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives 0xD800, a
  // surrogate, and is refused too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

// Length of the maximal ill-formed prefix to replace with one U+FFFD (at least 1).
std::size_t ill_formed_length(std::string_view bytes, std::size_t at) noexcept {
  // Counts the refused byte and the continuation bytes after it, four in all at most. For E2 82 41
  // the result is 2, so the 41 survives as "A".
  std::size_t length = 1;
  while (at + length < bytes.size() && length < 4 &&
         (static_cast<unsigned char>(bytes[at + length]) & 0xC0) == 0x80) {
    char32_t ignored;
    if (decode_one(bytes, at + length, ignored) != 0) break;
    ++length;
  }
  return length;
}

template <class Float>
std::string shortest_of(Float value) {
  // Handled before to_chars so that these spellings are fixed here; a NaN with its sign bit set
  // also prints as "NaN".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t c;
    const auto length = decode_one(bytes, at, c);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte becomes three, so the result can outgrow it.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t c;
    const auto length = decode_one(bytes, at, c);
    if (length != 0) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      at += ill_formed_length(bytes, at);
    }
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const auto length = decode_one(text, begin, c);
    // An ill-formed byte is not white space, so it ends the trimming and stays in the text.
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  // Trailing: find the start of the last sequence by skipping continuation bytes backwards.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    const auto length = decode_one(text, start, c);
    // The sequence must end exactly at `end`. With a space followed by a stray 80, `start` backs
    // up to the space, whose length 1 falls short of `end`, so both bytes stay.
    if (length == 0 || start + length != end || !is_white_space(c)) break;
    end = start;
  }
  // The result is a view into the caller's bytes and lives no longer than they do.
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t count) noexcept {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    char32_t c;
    const auto length = decode_one(text, at, c);
    // An ill-formed byte counts as one character, so the loop always advances and never cuts a
    // well-formed sequence in two.
    at += length == 0 ? 1 : length;
  }
  return text.substr(0, at);
}

std::string echo(std::string_view value) {
  const auto kept = first_chars(value, echoed_chars);
  std::string echoed(kept);
  // Comparing byte sizes shows whether anything was cut; a value of exactly 64 characters gets no
  // "…".
  if (kept.size() < value.size()) echoed += "…";
  return echoed;
}

std::string shortest(float value) { return shortest_of(value); }
std::string shortest(double value) { return shortest_of(value); }

std::string fixed(double value, int decimals) {
  char buffer[400];  // room for the largest double with its decimals
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // The largest double has 309 digits before the point; if the decimals asked for no longer fit in
  // the buffer, the shortest form is returned instead.
  if (ec != std::errc()) return shortest(value);
  return std::string(buffer, end);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void append_utf8(std::string& out, char32_t c) {
  // The reverse of `decode_one`: the branches hold 7, 11, 16 and 21 bits. U+00E9 takes the second
  // and becomes C3 A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace native_engine::text
