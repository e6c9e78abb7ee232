#include "server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/scoped_env.hpp"

namespace server = native_engine::server;
using test_support::ScopedEnv;
using test_support::TempUserFolders;

TEST(Preferences, BufferFrames) {
  TempUserFolders folders;
  EXPECT_EQ(server::load_preferred_frames(), std::nullopt);
  struct Case {
    const char* content;
    std::optional<std::uint32_t> frames;
  } cases[] = {{"256\n", 256}, {"+512", 512}, {"16", 16},          {"4096", 4096},         {"15", std::nullopt},
               {"4097", std::nullopt}, {"-16", std::nullopt}, {"many", std::nullopt}, {"", std::nullopt},
               {"99999999999", std::nullopt}};
  for (const auto& c : cases) {
    folders.write_preference("buffer-frames", c.content);
    EXPECT_EQ(server::load_preferred_frames(), c.frames) << c.content;
  }
}

TEST(Preferences, ExclusiveOutput) {
  TempUserFolders folders;
  EXPECT_FALSE(server::load_exclusive_output());
  struct Case {
    const char* content;
    bool on;
  } cases[] = {{"1", true}, {"1\n", true}, {" 1 ", true}, {"0", false}, {"yes", false}, {"11", false}};
  for (const auto& c : cases) {
    folders.write_preference("exclusive-output", c.content);
    EXPECT_EQ(server::load_exclusive_output(), c.on) << c.content;
  }
}

TEST(Preferences, PreferredInput) {
  TempUserFolders folders;
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  folders.write_preference("input-device", "   ");
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  folders.write_preference("input-device", " USB Mic \n");
  EXPECT_EQ(server::load_preferred_input(), "USB Mic");
  folders.write_preference("input-device", "Mic \xFF");
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
}

TEST(Preferences, WritersMakeTheFolderAndWriteNoLineEnd) {
  TempUserFolders folders;
  server::save_preferred_frames(128);
  server::save_exclusive_output(true);
  server::save_preferred_input("Line In");
  auto read = [&](const char* name) {
    std::ifstream in(folders.config() / "Orvalune" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read("buffer-frames"), "128");
  EXPECT_EQ(read("exclusive-output"), "1");
  EXPECT_EQ(read("input-device"), "Line In");
  EXPECT_EQ(server::load_preferred_frames(), 128u);
  server::save_exclusive_output(false);
  EXPECT_EQ(read("exclusive-output"), "0");
}

TEST(Preferences, NoConfigurationFolderMeansNoPlace) {
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(server::preferred_frames_file(), std::nullopt);
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  server::save_preferred_frames(64);  // writes nothing, fails nothing
}
