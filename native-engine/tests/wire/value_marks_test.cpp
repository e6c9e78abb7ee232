#include "wire/value_marks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace wire = native_engine::wire;

TEST(ValueMarks, CountsMarksOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t marks;
  } cases[] = {
      {"", 0},
      {"1", 0},
      {R"({"a":[1,2],"b":{}})", 7},
      {R"(["a,b:[{", "\",", "\\", ","])", 4},
      // Longer than one 64-byte piece, with quotes and escapes across the piece boundaries.
      {std::string(63, ' ') + R"("\"," ,)" + std::string(60, ',') + R"(" , \\" [)", 62},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::count_value_marks_plainly(c.text), c.marks) << c.text;
    EXPECT_EQ(wire::count_value_marks(c.text), c.marks) << c.text;
  }
}

TEST(ValueMarks, VectorCountMatchesThePlainOneOnRandomTexts) {
  // Texts drawn from the bytes that matter, so that strings, escapes and marks fall everywhere
  // within and across the 64-byte pieces.
  const char alphabet[] = {'"', '\\', ',', ':', '[', '{', ']', '}', 'a', ' '};
  std::mt19937 random(26);
  for (int round = 0; round < 2000; ++round) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, 300)(random), ' ');
    auto weights = std::uniform_int_distribution<int>(0, 9);
    const bool few_escapes = round % 2 == 0;
    for (char& c : text) {
      c = alphabet[weights(random)];
      if (few_escapes && c == '\\') c = 'a';
    }
    ASSERT_EQ(wire::count_value_marks(text), wire::count_value_marks_plainly(text)) << text;
  }
}
