#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace log = native_engine::log;

// A value from a page cannot forge a second line or steer the terminal: each call is one line with
// its control characters shown as escapes; text without them is written as it is.
TEST(Log, EachCallIsOneLineWithItsControlCharactersEscaped) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"Origin \"x\" may not control the engine · café", "[server] Origin \"x\" may not control the engine · café\n"},
      {"x\n[server] page 1 went away", "[server] x\\n[server] page 1 went away\n"},
      {"a\r\x1b[2Jb\x7f", "[server] a\\r\\x1b[2Jb\\x7f\n"},
      {"tab\tkept, C1 \xc2\x9b" "31m gone", "[server] tab\tkept, C1 \\u009b31m gone\n"},
      {std::string("nul\0end", 7), "[server] nul\\x00end\n"},
      // Line ends beyond ASCII: NEL, the line separator and the paragraph separator.
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", "[server] a\\u0085b\\u2028c\\u2029d\n"},
      // Neighbours of the separators are text.
      {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x80", "[server] \xe2\x80\xa7\xe2\x80\xaa\xe2\x80\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    log::failure("server", c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
  }
  testing::internal::CaptureStdout();
  log::info("mid\ni", "x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[mid\\ni] x\n");
}

}  // namespace
