/*
 * Checks the login entry that starts the program: how a path is quoted for its Exec line, and the
 * entry file's life from absent, through written, to removed, inside temporary user folders.
 */
#include "autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scoped_env.hpp"

namespace {

namespace autostart = orvalune_app::autostart;

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Autostart, ExecLineQuotesAndEscapesThePath) {
  struct Case {
    const char* program;
    std::optional<std::string> exec;
  };
  // A path is escaped twice, once for the quoted argument and once for the entry's string value: a
  // quote becomes \" and then \\", and one backslash grows to four. A percent sign is doubled
  // because Exec reads it as a field code. A newline would begin another key, so that path gives
  // no line.
  const Case cases[] = {
      {"/usr/bin/orvalune-app", R"("/usr/bin/orvalune-app")"},
      {"/opt/My Apps/orvalune-app", R"("/opt/My Apps/orvalune-app")"},
      {"/opt/a\"b/app", R"("/opt/a\\"b/app")"},
      {"/opt/$HOME/`x`/app", R"("/opt/\\$HOME/\\`x\\`/app")"},
      {"/opt/back\\slash/app", R"("/opt/back\\\\slash/app")"},
      {"/opt/100%/app", R"("/opt/100%%/app")"},
      {"/opt/line\nExec=evil", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::exec_line(c.program), c.exec) << c.program;
}

TEST(Autostart, EnablingWritesTheEntryForThisProgramAndDisablingRemovesIt) {
  test_support::TempUserFolders folders;
  const auto entry = folders.config() / "autostart" / "com.orvalune.desktop.desktop";
  EXPECT_EQ(autostart::entry_path(), entry);
  EXPECT_FALSE(autostart::is_enabled());

  ASSERT_TRUE(autostart::set_enabled(true));
  EXPECT_TRUE(autostart::is_enabled());
  const auto text = read(entry);
  // The entry must name the running executable, here the test binary. Its path is compared
  // unescaped, so it must hold no character that exec_line rewrites.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nExec=\"" + self + "\"\n"), std::string::npos) << text;

  ASSERT_TRUE(autostart::set_enabled(false));
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(autostart::set_enabled(false)) << "removing a missing entry is no failure";
}

}  // namespace
