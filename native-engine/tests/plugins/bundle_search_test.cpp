// Where the discoveries look for bundles: through vendor subfolders, never into a bundle, never
// round a loop; and what a library file must be before the loader is given it.
#include "plugins/bundle_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "clap_support.hpp"
#include "plugins/clap/registry.hpp"
#include "plugins/vst3/module.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace plugins = native_engine::plugins;
using test_support::TempFolder;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

namespace {

// The found bundles as paths below the root, "/" between folders.
std::vector<std::string> below(const fs::path& root, const std::vector<fs::path>& found) {
  std::vector<std::string> relative;
  for (const auto& path : found) relative.push_back(path.lexically_relative(root).generic_string());
  return relative;
}

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A folder `levels` deep below the root: "d1/d2/...".
std::string nested(int levels) {
  std::string path;
  for (int level = 1; level <= levels; ++level) path += "d" + std::to_string(level) + "/";
  return path;
}

}  // namespace

TEST(BundleSearch, VendorFoldersAreSearchedAndABundleIsALeaf) {
  TempFolder root;
  const auto top = root.path() / "plugins";
  root.write("plugins/Top.vst3/Contents/x86_64-linux/Top.so", "");
  root.write("plugins/Vendor/Synth.vst3/Contents/x86_64-linux/Synth.so", "");
  // A bundle inside a bundle is the outer bundle's business.
  root.write("plugins/Vendor/Synth.vst3/Contents/Resources/Inner.vst3", "");
  root.write("plugins/Vendor/Suite/Effect.vst3", "");  // a bundle may be one file
  root.write("plugins/Vendor/Suite/readme.txt", "");
  root.write("plugins/Vendor/Upper.VST3", "");  // the extension is exact
  root.write("plugins/" + nested(static_cast<int>(plugins::max_bundle_depth)) + "Deep.vst3", "");
  root.write("plugins/" + nested(static_cast<int>(plugins::max_bundle_depth) + 1) + "TooDeep.vst3", "");

  EXPECT_THAT(below(top, plugins::find_bundles({top, root.path() / "missing"}, ".vst3")),
              UnorderedElementsAreArray(std::vector<std::string>{
                  "Top.vst3", "Vendor/Synth.vst3", "Vendor/Suite/Effect.vst3",
                  nested(static_cast<int>(plugins::max_bundle_depth)) + "Deep.vst3"}));
  EXPECT_TRUE(plugins::find_bundles({top}, ".clap").empty());
}

TEST(BundleSearch, LoopsAreSearchedOnceAndTrapsAreNotBundles) {
  TempFolder root;
  const auto top = root.path() / "clap";
  root.write("clap/vendor/real.clap", "");
  fs::create_directory_symlink("..", top / "vendor" / "up");              // a loop back up
  fs::create_directory_symlink(top / "vendor", top / "again");            // the same folder twice
  fs::create_directory_symlink(top, top / "vendor" / "self.clap.d");      // a loop by another name
  make_fifo(top / "pipe.clap");
  make_fifo(top / "vendor" / "pipe.clap");
  fs::create_symlink("/dev/zero", top / "zero.clap");
  fs::create_symlink(top / "nowhere.clap", top / "dangling.clap");
  fs::create_directories(top / "folder.clap");  // a folder named like a bundle is a bundle folder

  const auto found = plugins::find_bundles({top}, ".clap");
  const std::vector<std::string> by_vendor{"vendor/real.clap", "folder.clap"};
  const std::vector<std::string> by_link{"again/real.clap", "folder.clap"};
  EXPECT_THAT(below(top, found), testing::AnyOf(UnorderedElementsAreArray(by_vendor), UnorderedElementsAreArray(by_link)));
}

// Each trap is refused by its type or its first bytes, at once: a FIFO is not waited on.
TEST(BundleSearch, OnlyARegularFileThatStartsLikeALibraryIsLoaded) {
  TempFolder root;
  const auto fifo = root.path() / "pipe.clap";
  make_fifo(fifo);
  const auto zero = root.path() / "zero.clap";
  fs::create_symlink("/dev/zero", zero);
  const auto text = root.write("text.clap", "not a library at all");
  const auto empty = root.write("empty.clap", "");
  const auto huge = root.write("huge.clap", "");
  fs::resize_file(huge, std::uintmax_t{1} << 34);  // sparse: 16 GB that take no room

  struct Case {
    fs::path file;
    std::string why;
  };
  const Case cases[] = {
      {fifo, "it is not a regular file"},      {zero, "it is not a regular file"},
      {text, "it is not a shared library"},    {empty, "it is not a shared library"},
      {huge, "it is not a shared library"},    {root.path() / "missing.clap", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto checked = plugins::check_library_file(c.file, c.file);
    ASSERT_FALSE(checked) << c.file;
    EXPECT_EQ(checked.error(), "Could not load " + c.file.string() + ": " + c.file.string() + ": " + c.why);
  }
  EXPECT_TRUE(plugins::check_library_file(test_support::installed_fixture(), "fixture.clap"));
}

// Both loaders, given traps where their library belongs, answer; none blocks on a FIFO. A load
// that blocked is let go by opening the FIFO's other end, so the test ends either way.
TEST(BundleSearch, TheLoadersAnswerForTrapsWithoutWaiting) {
  TempFolder root;
  const auto clap_fifo = root.path() / "pipe.clap";
  make_fifo(clap_fifo);
  const auto vst3_fifo = root.path() / "Pipe.vst3" / "Contents" / "x86_64-linux" / "Pipe.so";
  make_fifo(vst3_fifo);
  auto answers = std::async(std::launch::async, [&] {
    auto text_of = [](const auto& made) { return made ? std::string("loaded") : made.error(); };
    return std::pair{text_of(native_engine::plugins::clap::load_library(clap_fifo)),
                     text_of(native_engine::plugins::vst3::load_module(root.path() / "Pipe.vst3"))};
  });
  // Generous: a load that waits on the FIFO never answers at all.
  const bool answered = answers.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!answered)
    for (const auto& fifo : {clap_fifo, vst3_fifo})
      if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  EXPECT_TRUE(answered) << "a loader waited on a FIFO";
  const auto [clap_text, vst3_text] = answers.get();
  EXPECT_THAT(clap_text, HasSubstr("it is not a regular file"));
  EXPECT_THAT(vst3_text, HasSubstr("holds no library"));
}
