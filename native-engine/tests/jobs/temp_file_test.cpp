#include "jobs/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.hpp"

namespace jobs = native_engine::jobs;

TEST(TempFile, MakesAPrivateFileUnderAUniqueNameAndRemovesItAtTheEnd) {
  test_support::TempFolder root;
  ::chmod(root.path().c_str(), 0700);
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());

  std::filesystem::path first_path;
  {
    auto first = jobs::TempFile::make("mix.wav");
    auto second = jobs::TempFile::make("mix.wav");
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    first_path = first->path();
    EXPECT_EQ(first_path.parent_path(), root.path());
    const auto name = first_path.filename().string();
    const auto prefix = "orvalune-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with("-mix.wav")) << name;
    const auto counter = std::stoull(name.substr(prefix.size()));
    EXPECT_EQ(second->path().filename().string(), prefix + std::to_string(counter + 1) + "-mix.wav");

    struct stat status {};
    ASSERT_EQ(::stat(first_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(::write(first->fd(), "RIFF", 4), 4);
    EXPECT_EQ(std::filesystem::file_size(first_path), 4u);
    std::filesystem::remove(second->path());  // gone already: ignored at the end
  }
  EXPECT_FALSE(std::filesystem::exists(first_path));
}

TEST(TempFiles, NeverOpenWhatIsAlreadyThere) {
  test_support::TempFolder root;
  ::chmod(root.path().c_str(), 0700);
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
  root.write("taken", "old");
  std::filesystem::create_symlink(root.path() / "elsewhere", root.path() / "planted");

  for (const char* name : {"taken", "planted"}) {
    auto file = native_engine::temp_files::create(name);
    ASSERT_FALSE(file) << name;
    EXPECT_NE(file.error().find("File exists"), std::string::npos) << file.error();
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "elsewhere")) << "the link was not followed";
  for (const char* name : {"", "a/b", ".."}) EXPECT_FALSE(native_engine::temp_files::create(name)) << name;
}
