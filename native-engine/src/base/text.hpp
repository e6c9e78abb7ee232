// Text helpers shared by every module: UTF-8 validation and repair, trimming of Unicode white
// space, cutting to a number of characters, and `fill`, which places values into a message
// pattern's "{}" holes (g++ 12 has no std::format).
//
// Threads: any; pure functions. `fill` and `repair_utf8` allocate.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace native_engine::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The value of an environment variable when it is present and valid UTF-8 (empty counts as set).
std::optional<std::string> env_text(const char* name);

// The bytes with every ill-formed sequence replaced by U+FFFD, for text that must go out as UTF-8.
std::string repair_utf8(std::string_view bytes);

// Appends the code point's UTF-8 form (the caller passes a scalar value, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing Unicode white space. Ill-formed bytes are kept as they are.
std::string_view trim(std::string_view text) noexcept;

// The first `count` characters (code points) of UTF-8 text; the whole text when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t count) noexcept;

// How many characters of a page's value an error text echoes.
inline constexpr std::size_t echoed_chars = 64;
// A value from a page as error texts echo it: its first `echoed_chars` characters, followed by
// "…" when it was longer, so that a huge value is never sent or logged back whole.
std::string echo(std::string_view value);

// Reads the whole text as a decimal unsigned number: an optional single "+", then one or more ASCII
// digits and nothing else; none when it does not read or exceeds Max.
template <std::unsigned_integral Int>
bool read_unsigned(std::string_view text, Int& out) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// The shortest decimal text that reads back to the same value (32-bit floats in 32 bits).
std::string shortest(float value);
std::string shortest(double value);
// The value with exactly `decimals` digits after the point, rounded ("12.3" for 12.34 and 1).
std::string fixed(double value, int decimals);

// ---- implementation ----

namespace fill_detail {
inline void append(std::string& out, std::string_view value) { out += value; }
inline void append(std::string& out, const char* value) { out += value; }
inline void append(std::string& out, const std::string& value) { out += value; }
inline void append(std::string& out, char value) { out += value; }
inline void append(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append(std::string& out, float value) { out += shortest(value); }
inline void append(std::string& out, double value) { out += shortest(value); }
template <std::integral Int>
  requires(!std::same_as<Int, bool> && !std::same_as<Int, char>)
void append(std::string& out, Int value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}
}  // namespace fill_detail

// Replaces each "{}" of the pattern, in order, with the next value; surplus holes stay as "{}".
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(args));
  auto next = [&](const auto& value) {
    auto hole = pattern.find("{}");
    if (hole == std::string_view::npos) return;
    out += pattern.substr(0, hole);
    fill_detail::append(out, value);
    pattern.remove_prefix(hole + 2);
  };
  (next(args), ...);
  out += pattern;
  return out;
}

}  // namespace native_engine::text
