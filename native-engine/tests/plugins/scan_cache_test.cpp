/*
 * Checks how scan results are kept between runs, and when a bundle is scanned again. An entry
 * pairs a bundle's modification time with its plug-ins or an error; scan answers from it while the
 * time still matches, and otherwise runs a child and saves the new entry to a JSON file.
 * FakeScanner takes the child's place with a given command and counts its runs, so the tests can
 * tell a cached answer from a fresh one. Environment variables choose the file and whether a child
 * is used at all.
 */
#include "plugins/isolated/scan_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake_scanner.hpp"
#include "plugins/isolated/scan.hpp"

namespace native_engine::plugins::isolated {
namespace {

using test_support::FakeScanner;

const PluginInfo synth{"clap:org.example.synth", "Synth", "Example", "instrument", "clap"};
// Must print the same five values as synth, since the tests compare what scan returns with it.
const std::string synth_answer =
    R"(echo '[{"id":"clap:org.example.synth","name":"Synth","vendor":"Example","kind":"instrument","format":"clap"}]')";

// A file that does not exist gives an empty text, which read_cache refuses, so a cache that was
// never saved shows up as a failed read.
std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Moves a path's modification time by whole seconds.
void touch(const std::filesystem::path& path, int seconds) {
  // modified() counts whole seconds, so a smaller step could leave the bundle's time unchanged for
  // the cache.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(seconds));
}

TEST(ScanCache, TheFileIsPrettyAndReadsBackTheSame) {
  // The entries cover three outcomes: plug-ins found, none found, and failed. An empty list and
  // null must stay apart, as null means there is no result.
  Cache cache;
  cache.entries["clap|/a/Synth.clap"] = {.modified = 1700000000, .plugins = std::vector{synth}, .error = std::nullopt};
  cache.entries["vst3|/b/Empty.vst3"] = {.modified = 0, .plugins = std::vector<PluginInfo>{}, .error = std::nullopt};
  cache.entries["vst3|/c/Bad.vst3"] = {.modified = 5, .plugins = std::nullopt, .error = "it crashed the scanner (exit code: 1)"};
  const std::string text = cache_text(cache);
  EXPECT_EQ(text, R"json({
  "entries": {
    "clap|/a/Synth.clap": {
      "modified": 1700000000,
      "plugins": [
        {
          "id": "clap:org.example.synth",
          "name": "Synth",
          "vendor": "Example",
          "kind": "instrument",
          "format": "clap"
        }
      ],
      "error": null
    },
    "vst3|/b/Empty.vst3": {
      "modified": 0,
      "plugins": [],
      "error": null
    },
    "vst3|/c/Bad.vst3": {
      "modified": 5,
      "plugins": null,
      "error": "it crashed the scanner (exit code: 1)"
    }
  }
})json");
  auto back = read_cache(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, cache);
  EXPECT_EQ(cache_text({}), R"({
  "entries": {}
})");
}

TEST(ScanCache, ReadingIsLenientOnlyAboutWhatIsOptional) {
  // A missing plugins field and a null one read the same, and unknown fields are passed over at
  // both levels.
  auto lenient = read_cache(R"({"entries":{"clap|/x":{"modified":3,"other":true},"clap|/y":{"modified":4,"plugins":null}},"version":2})");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->entries.at("clap|/x"), (CacheEntry{3, std::nullopt, std::nullopt}));
  EXPECT_EQ(lenient->entries.at("clap|/y"), (CacheEntry{4, std::nullopt, std::nullopt}));

  // One faulty entry refuses the whole text: a missing or negative time, or a plug-in with only an
  // id.
  const std::string_view refused[] = {
      R"({})",
      R"({"entries":{"clap|/x":{"plugins":[]}}})",
      R"({"entries":{"clap|/x":{"modified":-1}}})",
      R"({"entries":[]})",
      R"({"entries":{"clap|/x":{"modified":1,"plugins":[{"id":"a"}]}}})",
      R"([])",
      "",
  };
  for (auto text : refused) EXPECT_FALSE(read_cache(text)) << text;
}

TEST(ScanCache, ABundleIsAsOldAsItsNewestPart) {
  test_support::TempFolder folder;
  const auto bundle = folder.path() / "Example.vst3";
  const auto plist = folder.write("Example.vst3/Contents/Info.plist", "<plist/>");
  const auto lone = folder.write("Lone.clap", "library");
  // Both times are set after the writes, which would change them. The Contents folder keeps the
  // later time of its making, yet the plist's time is wanted, so that folder does not count.
  std::filesystem::last_write_time(bundle, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  std::filesystem::last_write_time(plist, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto seconds = [](const std::filesystem::path& path) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path)).time_since_epoch()).count());
  };
  EXPECT_EQ(modified(bundle), seconds(plist)) << "the plist is newer than the bundle folder";
  EXPECT_EQ(modified(lone), seconds(lone));
  EXPECT_EQ(modified(folder.path() / "missing.clap"), 0u);
  // Ten years before the epoch is a negative count of seconds, which must become 0 and not wrap to
  // a huge unsigned number.
  std::filesystem::last_write_time(lone, std::filesystem::file_time_type::clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(1960) / 1 / 1))));
  EXPECT_EQ(modified(lone), 0u) << "a time before 1970";
}

TEST(ScanCache, AScanIsAnsweredFromTheCacheUntilTheBundleChanges) {
  FakeScanner scanner(synth_answer);
  const auto bundle = scanner.bundle("Synth.clap");
  EXPECT_EQ(scan("clap", bundle), std::vector{synth});
  EXPECT_EQ(scanner.runs(), 1);
  EXPECT_EQ(scan("clap", bundle), std::vector{synth});
  EXPECT_EQ(scanner.runs(), 1) << "an unchanged bundle starts no child";

  auto saved = read_cache(file_text(scanner.cache_file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->entries.at(cache_key("clap", bundle)), (CacheEntry{modified(bundle), std::vector{synth}, std::nullopt}));

  // The new answer shows only if the child runs again. Finding nothing is then saved as an empty
  // list, unlike a failure's null.
  scanner.answer_with("echo '[]'");
  touch(bundle, 1);
  EXPECT_TRUE(scan("clap", bundle).empty());
  EXPECT_EQ(scanner.runs(), 2);
  saved = read_cache(file_text(scanner.cache_file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->entries.at(cache_key("clap", bundle)).plugins, std::vector<PluginInfo>{});
}

TEST(ScanCache, AFailedBundleIsLeftOutUntilItChanges) {
  FakeScanner scanner("exit 1");
  const auto bundle = scanner.bundle("Broken.clap");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(scan("clap", bundle).empty());
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("[plugins] " + bundle.string() + ": it crashed the scanner (exit code: 1) — left out until it changes\n"),
            std::string::npos)
      << first;

  // The child would succeed now, but the bundle's time is the same, so the old error is repeated
  // and the run count stays at 1.
  scanner.answer_with(synth_answer);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(scan("clap", bundle).empty());
  const std::string second = testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find("[plugins] skipped " + bundle.string() + " (it failed before: it crashed the scanner (exit code: 1))\n"),
            std::string::npos)
      << second;
  EXPECT_EQ(scanner.runs(), 1);

  touch(bundle, 1);
  EXPECT_EQ(scan("clap", bundle), std::vector{synth});
  EXPECT_EQ(scanner.runs(), 2);
}

TEST(ScanCache, AnEntryThatFailedWithoutATextIsSkippedAsUnknown) {
  FakeScanner scanner(synth_answer);
  const auto bundle = scanner.bundle("Old.clap");
  // The entry needs the bundle's present time, or it would count as outdated and the child would
  // run. The lock is a temporary that ends with this statement, before scan is called.
  cache().lock().value()->entries[cache_key("clap", bundle)] = {modified(bundle), std::nullopt, std::nullopt};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(scan("clap", bundle).empty());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[plugins] skipped " + bundle.string() + " (it failed before: unknown)\n"), std::string::npos) << said;
  EXPECT_EQ(scanner.runs(), 0);
}

TEST(ScanCache, AFileThatIsNotACacheIsReplacedAtTheNextSave) {
  FakeScanner scanner(synth_answer);
  test_support::TempFolder other;
  // Valid JSON without entries, which read_cache refuses; the scan must still answer and write a
  // readable file over it.
  const auto file = other.write("plugin-scan.json", R"({"version":1})");
  test_support::ScopedEnv named("ORVALUNE_ENGINE_SCAN_CACHE", file.string());
  const auto bundle = scanner.bundle("Synth.clap");
  EXPECT_EQ(scan("clap", bundle), std::vector{synth});
  auto saved = read_cache(file_text(file));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->entries.contains(cache_key("clap", bundle)));
}

TEST(ScanCache, OnlyExactlyOneScansInProcessWithoutChildrenOrFile) {
  const std::pair<std::string, bool> cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}};
  for (const auto& [value, inside] : cases) {
    // A new scanner each round starts the run count at 0 again.
    FakeScanner scanner(synth_answer);
    test_support::ScopedEnv mode("ORVALUNE_ENGINE_SCAN_IN_PROCESS", value);
    EXPECT_EQ(in_process(), inside) << value;
    const auto found = scan("clap", scanner.bundle("Synth.clap"));
    EXPECT_EQ(scanner.runs(), inside ? 0 : 1) << value;
    EXPECT_EQ(std::filesystem::exists(scanner.cache_file()), !inside) << value;
    EXPECT_EQ(found, inside ? std::vector<PluginInfo>{} : std::vector{synth}) << value;
  }
}

TEST(ScanCache, TheFileLiesInTheLocalDataFolderUnlessNamed) {
  test_support::TempUserFolders folders;
  test_support::ScopedEnv unnamed("ORVALUNE_ENGINE_SCAN_CACHE", std::nullopt);
  EXPECT_EQ(cache_path(), folders.data() / "orvalune-native-engine" / "plugin-scan.json");
  // The second call must give the new path, so cache_path cannot keep its first answer.
  test_support::ScopedEnv named("ORVALUNE_ENGINE_SCAN_CACHE", "/elsewhere/cache.json");
  EXPECT_EQ(cache_path(), std::filesystem::path("/elsewhere/cache.json"));
}

}  // namespace
}  // namespace native_engine::plugins::isolated
