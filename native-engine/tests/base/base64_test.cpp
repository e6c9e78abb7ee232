/*
 * Checks that Base64 encoding and decoding undo each other for 0 to 9 bytes, and that malformed
 * text is refused.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace base64 = native_engine::base64;

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 10; ++length) {
    const auto text = base64::encode(bytes);
    EXPECT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
    auto back = base64::decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(0xF0 + length));
  }
  EXPECT_EQ(base64::encode(std::vector<std::uint8_t>{'M', 'a', 'n'}), "TWFu");
}

TEST(Base64, DecodingIsStrict) {
  // "TR==" has the right shape but fails on leftover bits: R is 17, binary 010001, and one byte
  // uses only its top two.
  for (const char* bad : {"TWF", "TW=u", "TWFu\n", "T*Fu", "TWF=u===", "TWF=", "TQ==x", "====", "TR=="})
    EXPECT_FALSE(base64::decode(bad)) << bad;
  EXPECT_EQ(*base64::decode("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(*base64::decode("TQ=="), (std::vector<std::uint8_t>{'M'}));
}
