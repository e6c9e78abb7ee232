#include "jobs/temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/paths.hpp"
#include "support/scoped_env.hpp"

namespace jobs = native_engine::jobs;

TEST(TempFile, MakesAPrivateFileUnderAUniqueNameAndRemovesItAtTheEnd) {
  test_support::TempFolder cache;
  test_support::ScopedEnv cache_env("XDG_CACHE_HOME", cache.path().string());

  std::filesystem::path first_path;
  {
    auto first = jobs::TempFile::make("mix.wav");
    auto second = jobs::TempFile::make("mix.wav");
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    first_path = first->path();
    EXPECT_EQ(first_path.parent_path(), cache.path() / "orvalune-native-engine" / "jobs");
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
  root.write("taken", "old");
  std::filesystem::create_symlink(root.path() / "elsewhere", root.path() / "planted");

  for (const char* name : {"taken", "planted"}) {
    auto file = native_engine::temp_files::create(root.path(), name);
    ASSERT_FALSE(file) << name;
    EXPECT_NE(file.error().find("File exists"), std::string::npos) << file.error();
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "elsewhere")) << "the link was not followed";
  for (const char* name : {"", "a/b", ".."}) EXPECT_FALSE(native_engine::temp_files::create(root.path(), name)) << name;
}

// The jobs' files live on disk in the user's cache, in folders of mode 0700; the small private
// root is one fixed folder per user when the session has no runtime folder. Neither is taken
// when someone could have planted it: a link, or a folder others may enter.
TEST(PrivateFolders, JobFilesGoToTheCacheAndSmallFilesToOneFixedFolderPerUser) {
  test_support::TempFolder home;
  test_support::ScopedEnv home_env("HOME", home.path().string());
  test_support::ScopedEnv cache_env("XDG_CACHE_HOME", std::nullopt);
  test_support::ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
  test_support::ScopedEnv tmp_env("TMPDIR", home.path().string());
  const auto mode = [](const std::filesystem::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 ? info.st_mode & 0777 : 01000u;
  };

  const auto jobs_root = native_engine::paths::job_files_root();
  ASSERT_TRUE(jobs_root) << jobs_root.error();
  EXPECT_EQ(*jobs_root, home.path() / ".cache" / "orvalune-native-engine" / "jobs");
  EXPECT_EQ(mode(*jobs_root), 0700u);
  EXPECT_EQ(mode(jobs_root->parent_path()), 0700u);

  const auto fixed = home.path() / ("orvalune-" + std::to_string(::geteuid()));
  for (int start = 0; start < 2; ++start) {
    const auto root = native_engine::paths::private_temp_root();
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, fixed) << "the same folder on every start";
    EXPECT_EQ(mode(*root), 0700u);
  }
  {
    test_support::TempFolder session;
    ::chmod(session.path().c_str(), 0700);
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", session.path().string());
    EXPECT_EQ(native_engine::paths::private_temp_root(), session.path());
  }

  ::chmod(fixed.c_str(), 0755);
  const auto open_to_others = native_engine::paths::private_temp_root();
  ASSERT_FALSE(open_to_others);
  EXPECT_EQ(open_to_others.error(), "the private folder " + fixed.string() + " is not private to this user");
  std::filesystem::remove(fixed);
  std::filesystem::create_directory_symlink(home.path(), fixed);
  EXPECT_FALSE(native_engine::paths::private_temp_root()) << "a link is never taken";
  std::filesystem::remove_all(*jobs_root);
  std::filesystem::create_directory_symlink(home.path(), *jobs_root);
  EXPECT_FALSE(native_engine::paths::job_files_root());
}

// What a killed run of the engine left among the jobs' files goes at the next start; what running
// engines (this process among them) hold stays.
TEST(TempFiles, LeftoversOfRunsThatEndedAreRemovedAtStart) {
  test_support::TempFolder cache;
  test_support::ScopedEnv cache_env("XDG_CACHE_HOME", cache.path().string());
  const auto root = native_engine::paths::job_files_root();
  ASSERT_TRUE(root) << root.error();

  // A process id that no process has now: one of a child that was waited for.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const auto of = [](pid_t pid, const std::string& rest) { return "orvalune-" + std::to_string(pid) + "-" + rest; };
  const std::vector<std::string> gone = {of(ended, "0-mix.wav"), of(ended, "1-stems")};
  const std::vector<std::string> kept = {of(::getpid(), "0-mix.wav"), of(::getppid(), "3-page"), "orvalune-x-7-odd",
                                         "notes.txt"};
  for (const auto& name : gone) cache.write(std::filesystem::path("orvalune-native-engine/jobs") / name / "part", "x");
  for (const auto& name : kept) cache.write(std::filesystem::path("orvalune-native-engine/jobs") / name, "x");

  jobs::remove_leftovers();
  for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(*root / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(*root / name)) << name;
}
