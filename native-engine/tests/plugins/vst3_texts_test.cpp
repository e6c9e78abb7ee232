/*
 * Checks the conversions between VST3 data and the engine's own strings: 8-bit and 16-bit
 * character arrays into UTF-8, and 16-byte class ids into plugin ids and back. Input that doesn't
 * form valid characters has to come out as U+FFFD, the bytes EF BF BD.
 */
#include "plugins/vst3/texts.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vst3 = native_engine::plugins::vst3;

TEST(Vst3Texts, EightBitArraysEndAtTheirFirstZero) {
  // The lengths given to `std::string` keep the bytes behind the zero, which a plain literal would
  // drop. `\xFF` and `b` are separate literals because a hex escape would take the b as a further
  // digit.
  struct Case {
    std::string chars;
    std::string text;
  } cases[] = {
      {std::string("Fx\0junk", 7), "Fx"},
      {"no zero at all", "no zero at all"},
      {std::string("\0", 1), ""},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(vst3::text8(c.chars), c.text) << c.chars;
}

TEST(Vst3Texts, SixteenBitArraysBecomeUtf8) {
  struct Case {
    std::u16string units;
    std::string text;
  } cases[] = {
      {u"Gain", "Gain"},
      {u"dB \u00B0", "dB \xC2\xB0"},
      {u"\U0001F3B9", "\xF0\x9F\x8E\xB9"},                 // a pair
      {std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},  // a lone high half
      {std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},                  // a lone low half
  };
  for (const auto& c : cases) {
    std::array<char16_t, 128> units{};
    std::copy(c.units.begin(), c.units.end(), units.begin());
    EXPECT_EQ(vst3::text16(units), c.text);
  }
  // With no zero in the array, the text has to stop after the 128th unit.
  std::array<char16_t, 128> full;
  full.fill(u'x');
  EXPECT_EQ(vst3::text16(full), std::string(128, 'x'));
}

TEST(Vst3Texts, PluginIdsNameTheClassIdInUpperCaseHex) {
  const vst3::abi::Tuid cid{0x01, 0xAB, 0x23, 0xCD, 0x45, 0xEF, 0x67, 0x89, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  const std::string id = vst3::plugin_id(cid);
  EXPECT_EQ(id, "vst3:01AB23CD45EF67891032547698BADCFE");

  // Reading takes either case and ignores what follows the 32 digits, but needs all 32 and the
  // `vst3:` prefix.
  struct Case {
    std::string id;
    bool reads;
  } cases[] = {
      {id, true},
      {"vst3:01ab23cd45ef67891032547698badcfe", true},
      {id + "-and-more", true},
      {id.substr(0, id.size() - 1), false},
      {"vst3:01AB23CD45EF67891032547698BADCFG", false},
      {"clap:01AB23CD45EF67891032547698BADCFE", false},
  };
  for (const auto& c : cases) {
    auto read = vst3::read_plugin_id(c.id);
    EXPECT_EQ(read.has_value(), c.reads) << c.id;
    if (read) {
      EXPECT_EQ(*read, cid) << c.id;
    }
  }
}
