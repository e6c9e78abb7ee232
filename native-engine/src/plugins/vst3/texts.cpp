/*
 * Turns the text fields and class IDs of VST 3 structures into strings, and ids back into class
 * IDs. Text is repaired rather than refused, while an id with a bad digit is rejected whole.
 * `plugin_id` and `read_plugin_id` share the prefix and byte order, so a format change must be
 * made in both.
 */
#include "plugins/vst3/texts.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace native_engine::plugins::vst3 {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::string_view kPrefix = "vst3:";

}  // namespace

std::string text8(std::span<const char> chars) {
  const auto end = std::find(chars.begin(), chars.end(), '\0');
  return text::repair_utf8(std::string_view(chars.data(), static_cast<std::size_t>(end - chars.begin())));
}

std::string text16(std::span<const abi::char16, 128> units) {
  const auto end = static_cast<std::size_t>(std::find(units.begin(), units.end(), u'\0') - units.begin());
  std::string out;
  for (std::size_t i = 0; i < end; ++i) {
    const char32_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // The `i + 1 < end` test keeps a pair from reaching past the terminator or the array.
    if (high && i + 1 < end && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (high || low) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, unit);
    }
  }
  return out;
}

std::string plugin_id(const abi::Tuid& cid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string id(kPrefix);
  for (std::uint8_t byte : cid) {
    id += kDigits[byte >> 4];
    id += kDigits[byte & 0xF];
  }
  return id;
}

std::string plugin_id(const std::uint8_t (&cid)[16]) {
  abi::Tuid copy;
  std::memcpy(copy.data(), cid, copy.size());
  return plugin_id(copy);
}

std::optional<abi::Tuid> read_plugin_id(std::string_view id) {
  // The length check, at least 37 characters, keeps the digit reads below in range. The prefix
  // must be lower case.
  if (!id.starts_with(kPrefix) || id.size() < kPrefix.size() + 32) return std::nullopt;
  abi::Tuid cid{};
  for (std::size_t i = 0; i < cid.size(); ++i) {
    const int high = hex_value(id[kPrefix.size() + 2 * i]);
    const int low = hex_value(id[kPrefix.size() + 2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "7F" gives 7 << 4 | 15, which is 127.
    cid[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return cid;
}

}  // namespace native_engine::plugins::vst3
