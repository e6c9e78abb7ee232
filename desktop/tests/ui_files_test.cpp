// The status window's page files as the program stores them.
#include "ui_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads in binary so the comparison is byte for byte. A file that can't be opened gives an empty
// string, not an error, so the caller has to check for that.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(ORVALUNE_SOURCE_DIR) + "/desktop/ui/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(UiFiles, EachPageFileUnpacksToItsSourceWithItsType) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const auto& [name, type] : {Case{"index.html", "text/html; charset=utf-8"},
                                   Case{"status.js", "text/javascript; charset=utf-8"},
                                   Case{"version.js", "text/javascript; charset=utf-8"},
                                   Case{"style.css", "text/css; charset=utf-8"},
                                   Case{"bridge.js", "text/javascript; charset=utf-8"}}) {
    const auto file = desktop::ui_file(std::string("/") + name);
    // The fatal form stops the test here, because the next lines dereference the result.
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(file->type, type) << name;
    const auto expected = source_file(name);
    // Without this check, a source that couldn't be read would compare equal to an empty stored
    // body.
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(file->body, expected) << name;
  }
}

TEST(UiFiles, TheFilesAreStoredCompressed) {
  for (const auto& packed : desktop::packed_ui_files()) {
    const auto file = desktop::ui_file(packed.path);
    ASSERT_TRUE(file) << packed.path;
    // Guards the two index reads below, which look for 0x1f 0x8b, the bytes that open every gzip
    // stream.
    ASSERT_GE(packed.gzip.size(), 2u);
    EXPECT_EQ(packed.gzip[0], 0x1f) << packed.path;
    EXPECT_EQ(packed.gzip[1], 0x8b) << packed.path;
    // The comparison is strict, so a file too small to win back gzip's header and trailer would
    // fail here.
    EXPECT_LT(packed.gzip.size(), file->body.size()) << packed.path;
  }
}

TEST(UiFiles, APathThatHoldsNoFileGivesNone) {
  // Each path is a near miss of a stored one: no leading slash, other letter case, a trailing
  // slash, a parent step or an extra folder. The lookup has to match the whole path exactly.
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/missing.js", "/../src/main.cpp",
                           "/index.html/", "/ui/index.html"}) {
    EXPECT_FALSE(desktop::ui_file(path)) << path;
  }
}

}  // namespace
