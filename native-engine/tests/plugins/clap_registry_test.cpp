/*
 * Exercises how CLAP bundles are found, loaded and registered by id, using real fixture libraries
 * instead of mocks. Most tests copy a fixture into a temporary folder, steer the search through
 * CLAP_PATH and HOME, and compare the listing with one expected set of classes. Where loading
 * itself is under test, a second handle on the same library reads the counters its entry keeps.
 * Loaded libraries and registered ids outlast a single test, so fresh paths keep one test's counts
 * apart from another's.
 */
#include "plugins/clap/registry.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clap_support.hpp"
#include "base/text.hpp"

namespace clap = native_engine::plugins::clap;
namespace fs = std::filesystem;
using native_engine::plugins::PluginInfo;
using test_support::clap_fixture;
using test_support::FixtureLibrary;
using test_support::installed_fixture;
using test_support::ScopedEnv;
using test_support::TempFolder;

namespace {

// Vectors compare element by element, so the order here is checked too. The odd class has an empty
// vendor, and the three escaped bytes in its name are the UTF-8 form of U+FFFD, the replacement
// character.
std::vector<PluginInfo> fixture_classes() {
  return {
      {"clap:org.orvalune.fixture.sine", "Fixture Sine", "Orvalune Tests", "instrument", "clap"},
      {"clap:org.orvalune.fixture.gain", "Fixture Gain", "Orvalune Tests", "effect", "clap"},
      {"clap:org.orvalune.fixture.odd", "Odd \xEF\xBF\xBD Name", "", "effect", "clap"},
  };
}

// Returns the destination so a caller can copy and name the bundle in one expression. A copy is a
// different file to the dynamic loader, so it gets globals, and therefore a record, of its own.
fs::path copy_fixture(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(installed_fixture(), to, fs::copy_options::overwrite_existing);
  return to;
}

}  // namespace

TEST(ClapRegistry, ABundleListsItsClassesAndStaysLoaded) {
  TempFolder root;
  const auto bundle = copy_fixture(root.path() / "fresh.clap");
  // Opened before the first scan because opening resets the record. Both handles refer to one
  // loaded library, so the counts below are those the host causes.
  FixtureLibrary fixture(bundle);
  EXPECT_EQ(clap::scan_bundle(bundle), fixture_classes());
  EXPECT_EQ(clap::scan_bundle(bundle), fixture_classes());
  // Loaded once and kept: the entry started once and was never ended.
  EXPECT_EQ(fixture.record().entry_inits, 1);
  EXPECT_EQ(fixture.record().entry_deinits, 0);
  auto first = clap::load_library(bundle);
  auto second = clap::load_library(bundle);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
}

TEST(ClapRegistry, SearchesClapPathThenHomeThenTheSystemFolder) {
  // The empty entry between the two colons must vanish: two folders come out of this value, not
  // three.
  ScopedEnv path("CLAP_PATH", "/opt/a::/opt/b");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(clap::search_folders(),
            (std::vector<fs::path>{"/opt/a", "/opt/b", "/home/someone/.clap", "/usr/lib/clap"}));
  ScopedEnv no_path("CLAP_PATH", std::nullopt);
  EXPECT_EQ(clap::search_folders(), (std::vector<fs::path>{"/home/someone/.clap", "/usr/lib/clap"}));
}

TEST(ClapRegistry, ScanFindsBundlesInHomeClapAndRegistersTheirIds) {
  TempFolder home;
  ScopedEnv path("CLAP_PATH", std::nullopt);
  ScopedEnv home_env("HOME", home.path().string());
  const auto bundle = copy_fixture(home.path() / ".clap" / "mine.clap");
  copy_fixture(home.path() / ".clap" / "upper.CLAP");               // the extension is exact
  home.write(".clap/notes.txt", "not a plug-in");

  EXPECT_EQ(clap::scan(), fixture_classes());
  // Ids are registered bare, without the "clap:" prefix that the listing puts before them.
  EXPECT_EQ(clap::registered_bundle("org.orvalune.fixture.sine"), bundle);
  EXPECT_EQ(clap::registered_bundle("org.orvalune.fixture.odd"), bundle);
  EXPECT_EQ(clap::registered_bundle("org.orvalune.fixture.none"), std::nullopt);
}

// Vendors install into folders of their own; a link back up is followed once.
TEST(ClapRegistry, ScanFindsBundlesInVendorFoldersOnce) {
  TempFolder home;
  TempFolder listed;
  ScopedEnv path("CLAP_PATH", listed.path().string());
  ScopedEnv home_env("HOME", home.path().string());
  const auto bundle = copy_fixture(home.path() / ".clap" / "Vendor" / "Suite" / "vendor.clap");
  // The link makes the folder tree a cycle. A walk that kept following it would list the same
  // bundle again or not end, while exactly three classes are expected.
  fs::create_directory_symlink(home.path() / ".clap", home.path() / ".clap" / "Vendor" / "back");
  home.write(".clap/Vendor/readme.txt", "not a plug-in");
  // Opening a FIFO for reading blocks until a writer comes, so a scan that judged by the extension
  // alone would hang here.
  ASSERT_EQ(::mkfifo((listed.path() / "trap.clap").c_str(), 0600), 0);

  EXPECT_EQ(clap::scan(), fixture_classes());
  EXPECT_EQ(clap::registered_bundle("org.orvalune.fixture.sine"), bundle);
}

TEST(ClapRegistry, TwoBundlesWithOneIdAreBothListedAndTheLaterOneRegistered) {
  TempFolder root;
  const auto first = copy_fixture(root.path() / "one" / "fixture.clap");
  const auto later = copy_fixture(root.path() / "two" / "fixture.clap");
  // The order in CLAP_PATH decides which copy counts as later. HOME names a folder that is not
  // created, so it adds no bundles.
  ScopedEnv path("CLAP_PATH", (root.path() / "one").string() + ":" + (root.path() / "two").string());
  ScopedEnv home("HOME", (root.path() / "home").string());

  const auto found = clap::scan();
  // Three classes from each copy make six, so index 0 and index 3 are the same class, once from
  // each bundle.
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0], found[3]);
  EXPECT_EQ(clap::registered_bundle("org.orvalune.fixture.gain"), later);
}

// Each step of loading a library fails with its own text, and a library whose entry started is
// ended (deinit) before it is unloaded again.
TEST(ClapRegistry, EachFailingStepOfLoadingALibraryAnswersItsText) {
  struct Case {
    const char* variant;
    const char* text;  // {} is the bundle path
    int entry_inits;
    int entry_deinits;
  };
  // Rows follow the order of the loading steps. Without an entry or its init nothing starts (0,
  // 0); an init that fails is not paired with a deinit (1, 0); once init succeeded, a later
  // failure must end the entry (1, 1).
  const Case cases[] = {
      {"broken/no-entry.clap", "{} is not a CLAP plugin", 0, 0},
      {"broken/entry-no-init.clap", "No init", 0, 0},
      {"broken/entry-init-fails.clap", "{} would not start", 1, 0},
      {"broken/entry-no-factory.clap", "No factory", 1, 1},
      {"broken/entry-no-plugin-factory.clap", "{} offers no plugins", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const auto bundle = clap_fixture(c.variant);
    FixtureLibrary fixture(bundle);
    auto library = clap::load_library(bundle);
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error(), native_engine::text::fill(c.text, bundle.string()));
    EXPECT_EQ(fixture.record().entry_inits, c.entry_inits);
    EXPECT_EQ(fixture.record().entry_deinits, c.entry_deinits);
    // A failing bundle is not registered: the next attempt loads it again.
    ASSERT_FALSE(clap::load_library(bundle));
    // The record was not reset in between, so two attempts give double the count: 2 for a row that
    // expects 1, still 0 for a row that expects 0.
    EXPECT_EQ(fixture.record().entry_inits, 2 * c.entry_inits);
    EXPECT_TRUE(clap::scan_bundle(bundle).empty());
  }
}

TEST(ClapRegistry, BundlesWithoutALoadableLibraryAnswerTheirTexts) {
  TempFolder root;
  const auto garbage = root.write("garbage.clap", "this is no shared library");
  auto unloadable = clap::load_library(garbage);
  ASSERT_FALSE(unloadable);
  // Only the prefix is compared; the reason after the colon is left open and printed if the check
  // fails.
  EXPECT_TRUE(unloadable.error().starts_with("Could not load " + garbage.string() + ": ")) << unloadable.error();

  const auto folder = root.path() / "folder.clap";
  // The folder exists but its only item is a subfolder, which must not be taken for the library.
  fs::create_directories(folder / "Contents" / "MacOS" / "only-a-subfolder");
  EXPECT_EQ(clap::load_library(folder).error(), folder.string() + " holds no library");

  // A bundle folder loads the first file of Contents/MacOS, and its entry gets the bundle path.
  const auto bundle = root.path() / "bundle.clap";
  copy_fixture(bundle / "Contents" / "MacOS" / "fixture.so");
  EXPECT_EQ(clap::scan_bundle(bundle).size(), 3u);
}
