/*
 * Checks the helpers that validate, repair, trim, shorten, parse and fill text. Where a length is
 * limited, it is counted in code points and not bytes. Many inputs are written as escaped bytes so
 * that broken UTF-8 can stand in the source.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace text = native_engine::text;

TEST(Text, ValidatesUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},           {"plain", true},         {"gr\xC3\xBC\xC3\x9F", true},
      {"\xF0\x9F\x8E\xB9", true}, {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false},                          // surrogate
      {"\xF4\x90\x80\x80", false},                      // past U+10FFFF
      {"\xE2\x82", false},                              // cut short
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, RepairReplacesEachBadSequenceOnce) {
  // The literal is split because b is a hexadecimal digit and would be read as part of the escape.
  // EF BF BD is U+FFFD, the replacement character.
  EXPECT_EQ(text::repair_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // The two bytes of a cut-short three-byte sequence yield one replacement, not two.
  EXPECT_EQ(text::repair_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(text::repair_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(text::trim("\xC2\xA0" "a" "\xE3\x80\x80"), "a");  // no-break space, ideographic space
  EXPECT_EQ(text::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
  EXPECT_EQ(text::trim("   "), "");
}

TEST(Text, FirstCharsCountsCodePoints) {
  EXPECT_EQ(text::first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(text::first_chars("ab", 5), "ab");
}

TEST(Text, EchoKeepsAShortPrefixOfALongValue) {
  using native_engine::text::echo;
  EXPECT_EQ(echo("take-1"), "take-1");
  EXPECT_EQ(echo(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(echo(std::string(100'000'000, 'x')), std::string(64, 'x') + "…");
  // Characters, not bytes: a two-byte letter is never cut in half.
  std::string letters;
  // Each é takes two bytes, so 70 of them are 140 bytes; the result keeps 64 characters, or 128
  // bytes, before the ellipsis.
  for (int i = 0; i < 70; ++i) letters += "é";
  std::string kept;
  for (int i = 0; i < 64; ++i) kept += "é";
  EXPECT_EQ(echo(letters), kept + "…");
}

TEST(Text, ReadUnsignedAcceptsOnlyPlusAndDigits) {
  struct Case {
    const char* text;
    bool reads;
    std::uint16_t value;
  } cases[] = {{"0", true, 0},       {"+80", true, 80},  {"00080", true, 80}, {"65535", true, 65535},
               {"65536", false, 0},  {"", false, 0},     {"+", false, 0},     {"-1", false, 0},
               {" 80", false, 0},    {"80 ", false, 0},  {"++8", false, 0},   {"8a", false, 0}};
  for (const auto& c : cases) {
    std::uint16_t value = 7;
    EXPECT_EQ(text::read_unsigned(std::string_view(c.text), value), c.reads) << c.text;
    // The output is checked only after a success; what a failed read leaves in it is not pinned
    // down.
    if (c.reads) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(Text, FillPlacesValuesInOrder) {
  EXPECT_EQ(text::fill("Origin {} may not control the engine", "\"x\""), "Origin \"x\" may not control the engine");
  EXPECT_EQ(text::fill("{} · {} Hz · {}", std::string("dev"), 48000u, 0.5f), "dev · 48000 Hz · 0.5");
  // A placeholder with no value left stays in the text as it is.
  EXPECT_EQ(text::fill("{} and {}", 1), "1 and {}");
}
