/*
 * Installs compiled fixture libraries as bundles in a temporary home and checks how they become
 * plug-ins. A folder scan finds the bundles and hands each to a scan function, whose classes come
 * back as PluginInfo and are entered in the process-wide registry by id. Loading a module runs the
 * library's entry and asks for its factory; the fixture logs each such call to a file, which the
 * tests read back to check order and pairing. The registry is read through its lock once the scan
 * is done.
 */
#include "plugins/vst3/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/vst3/module.hpp"
#include "plugins/vst3_home.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace vst3 = native_engine::plugins::vst3;
using native_engine::plugins::PluginInfo;
using test_support::ScopedEnv;
using test_support::TempFolder;

namespace {

using test_support::kGainId;
using test_support::kSynthId;
using test_support::Vst3Home;

}  // namespace

TEST_F(Vst3Home, ScanListsTheAudioClassesAndRegistersThem) {
  const auto bundle = install("OrvaluneFixture", "Fixture.vst3");
  // If this one were scanned too, both classes would be listed twice and the comparison below
  // would fail.
  install("OrvaluneFixture", "Ignored.VST3");  // the extension is case-sensitive

  auto found = vst3::scan();
  // The scan also covers the system's VST 3 folders, so whatever is installed on the machine is
  // dropped before comparing.
  std::erase_if(found, [&](const PluginInfo& info) { return info.id != kSynthId && info.id != kGainId; });
  EXPECT_EQ(found, (std::vector<PluginInfo>{
                       {kSynthId, "Fixture Synth", "Orvalune Fixtures", "instrument", "vst3"},
                       {kGainId, "Fixture Gain", "Orvalune Fixtures", "effect", "vst3"},
                   }));

  auto registry = vst3::registry().lock();
  ASSERT_TRUE(registry);
  const auto& ids = (*registry)->ids;
  ASSERT_TRUE(ids.contains(kSynthId) && ids.contains(kGainId));
  EXPECT_EQ(ids.at(kSynthId).bundle, bundle);
  EXPECT_TRUE(ids.at(kSynthId).instrument);
  EXPECT_FALSE(ids.at(kGainId).instrument);
  // The bytes stay in the order the factory gives them, 01 AB 23 CD; read as a little-endian COM
  // GUID they would begin CD 23.
  EXPECT_EQ(ids.at(kSynthId).cid[0], 0x01);
  EXPECT_EQ(ids.at(kSynthId).cid[1], 0xAB);
  EXPECT_EQ((*registry)->modules.count(bundle.string()), 1u);
  EXPECT_EQ((*registry)->modules.count((folder() / "Ignored.VST3").string()), 0u);
}

TEST_F(Vst3Home, BundlesInVendorFoldersAreFoundAndRegistered) {
  const auto bundle = install("OrvaluneFixture", "Vendor/Collection/Fixture.vst3");
  // The link leads from Vendor back to the top folder. A walk that followed it would meet the same
  // bundle again, so the count of 1 below shows that it does not.
  fs::create_directory_symlink(folder(), folder() / "Vendor" / "loop");

  auto found = vst3::scan();
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const PluginInfo& info) { return info.id == kGainId; }), 1);
  auto registry = vst3::registry().lock();
  ASSERT_TRUE(registry);
  ASSERT_TRUE((*registry)->ids.contains(kGainId));
  EXPECT_EQ((*registry)->ids.at(kGainId).bundle, bundle);
}

TEST_F(Vst3Home, ModuleEntryRunsOncePerProcessAndTheModuleStays) {
  const auto bundle = install("OrvaluneFixture", "Once.vst3");
  auto first = vst3::load_module(bundle);
  auto second = vst3::load_module(bundle);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_EQ(first->get(), second->get());
  // Two, though the fixture's factory declares three classes: the component controller is no audio
  // module. The log below spans both loads and this scan, yet holds a single entry call.
  EXPECT_EQ(vst3::scan_bundle(bundle).size(), 2u);
  // The factory asks for a host context (IPluginFactory3); the one it gets offers the run loop.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ModuleEntry", "GetPluginFactory", "setHostContext with a run loop"}));
  EXPECT_TRUE(is_loaded(library_in(bundle)));

  EXPECT_EQ(vst3::scan_name(kGainId), "Fixture Gain");
  EXPECT_EQ(vst3::scan_name("vst3:00000000000000000000000000000000"), std::nullopt);
}

// ModuleExit is owed only to a ModuleEntry that answered true. An entry that answers false does
// not stop the load by itself: the factory is still asked for, and its absence is what fails the
// load. The log is a file, so it can be read after the library has been unloaded.
TEST_F(Vst3Home, LibrariesWithoutAFactoryLeaveAfterModuleExit) {
  struct Case {
    std::string variant;
    std::string after_path;
    std::vector<std::string> calls;
  } cases[] = {
      {"NoFactory", " is not a VST3 plugin", {"ModuleEntry", "ModuleExit"}},
      {"NullFactory", " offers no plugins", {"ModuleEntry", "GetPluginFactory", "ModuleExit"}},
      // An entry that failed did nothing to undo.
      {"EntryFailsNullFactory", " offers no plugins", {"ModuleEntry", "GetPluginFactory"}},
  };
  for (const auto& c : cases) {
    fs::remove(log_);
    const auto bundle = install(c.variant, c.variant + ".vst3");
    auto module = vst3::load_module(bundle);
    ASSERT_FALSE(module) << c.variant;
    EXPECT_EQ(module.error(), bundle.string() + c.after_path);
    EXPECT_EQ(calls(), c.calls) << c.variant;
    EXPECT_FALSE(is_loaded(library_in(bundle))) << c.variant;

    // Loading again is a fresh load of the library, so entry and exit stay paired.
    fs::remove(log_);
    EXPECT_FALSE(vst3::load_module(bundle));
    EXPECT_EQ(calls(), c.calls) << c.variant;
  }
}

TEST_F(Vst3Home, BundlesThatDoNotLoadGiveTheirTextAndNoClasses) {
  const auto empty = folder() / "Empty.vst3";
  fs::create_directories(empty);
  const auto folders_only = folder() / "FoldersOnly.vst3";
  // This makes nested.so a directory, so a fitting name in the right place is not enough to count
  // as a library.
  fs::create_directories(folders_only / "Contents" / "x86_64-linux" / "nested.so");
  const auto broken = home_.write(".vst3/Broken.vst3/Contents/x86_64-linux/Broken.so", "not a library");
  const auto no_factory = install("NoFactory", "NoFactory.vst3");
  const auto null_factory = install("NullFactory", "NullFactory.vst3");

  struct Case {
    fs::path bundle;
    std::string text;
  } cases[] = {
      {empty, empty.string() + " holds no library"},
      {folders_only, folders_only.string() + " holds no library"},
      {folder() / "Broken.vst3", "Could not load " + (folder() / "Broken.vst3").string() + ": "},
      {no_factory, no_factory.string() + " is not a VST3 plugin"},
      {null_factory, null_factory.string() + " offers no plugins"},
  };
  for (const auto& c : cases) {
    auto module = vst3::load_module(c.bundle);
    ASSERT_FALSE(module) << c.bundle;
    EXPECT_THAT(module.error(), testing::StartsWith(c.text));

    // The scan reports the same failure differently from the load: the text goes to stderr behind
    // "[plugins] " and the caller just gets an empty list.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vst3::scan_bundle(c.bundle).empty());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("[plugins] " + c.text));
  }
  // The system's own reason follows "Could not load {}: ".
  EXPECT_THAT(vst3::load_module(folder() / "Broken.vst3").error(), testing::HasSubstr(broken.string()));

  // None of them stops the folder's scan.
  install("OrvaluneFixture", "Good.vst3");
  // Five bad bundles now lie beside the good one, and the two classes found are the good one's.
  // The capture keeps the expected failure lines out of the test output.
  testing::internal::CaptureStderr();
  const auto found = vst3::scan_folders({folder()}, &vst3::scan_bundle);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(found.size(), 2u);
}

// The first class record holds only an ID, a cardinality, a category and a name. Without
// sub-categories the synth cannot be told for an instrument, so it is listed as an effect, and the
// vendor stays empty.
TEST_F(Vst3Home, AFactoryWithoutTheSecondInterfaceOffersEffectsWithoutAVendor) {
  const auto bundle = install("FirstFactoryOnly", "First.vst3");
  EXPECT_EQ(vst3::scan_bundle(bundle), (std::vector<PluginInfo>{
                                           {kSynthId, "Fixture Synth", "", "effect", "vst3"},
                                           {kGainId, "Fixture Gain", "", "effect", "vst3"},
                                       }));
}

TEST_F(Vst3Home, APlainLibraryFileNamedVst3IsABundle) {
  const auto file = folder() / "Plain.vst3";
  fs::copy_file(library_in(fs::path(ORVALUNE_VST3_FIXTURES) / "OrvaluneFixture.vst3"), file);
  const auto found = vst3::scan_folders({folder()}, &vst3::scan_bundle);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, kSynthId);
}

// Both bundles hold the same two class IDs. The list keeps duplicates, 2 classes from each of 2
// bundles making 4, while the registry has one entry per id, which the folder scanned last
// overwrites.
TEST_F(Vst3Home, TheLaterBundleOfAClassIdIsRegisteredAndBothAreListed) {
  const auto first = install("OrvaluneFixture", "First.vst3");
  TempFolder other;
  fs::copy(fs::path(ORVALUNE_VST3_FIXTURES) / "OrvaluneFixture.vst3", other.path() / "Second.vst3",
           fs::copy_options::recursive);
  const auto found = vst3::scan_folders({folder(), other.path()}, &vst3::scan_bundle);
  EXPECT_EQ(found.size(), 4u);
  auto registry = vst3::registry().lock();
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->ids.at(kGainId).bundle, other.path() / "Second.vst3");
}

TEST_F(Vst3Home, ClassesFromAScanChildAreRegisteredWhenTheirIdReads) {
  // What a scan child answers is trusted only as far as its ids read.
  const auto bundle = folder() / "Remote.vst3";
  fs::create_directories(bundle);
  const std::string lower = "vst3:aa000000000000000000000000000001";
  // This function stands in for the scan child. It neither opens the bundle, which is an empty
  // folder, nor touches the registry, so the entries checked below come from scan_folders itself.
  const auto found = vst3::scan_folders({folder()}, [&](const fs::path&) {
    return std::vector<PluginInfo>{{lower, "Lower", "V", "instrument", "vst3"}, {"vst3:nope", "Bad", "V", "effect", "vst3"}};
  });
  // An id that cannot be read as a class ID is still listed but gets no registry entry. The
  // readable one is kept under its lower-case spelling, with "aa" read as the byte 0xAA.
  EXPECT_EQ(found.size(), 2u);
  auto registry = vst3::registry().lock();
  ASSERT_TRUE(registry);
  ASSERT_TRUE((*registry)->ids.contains(lower));
  EXPECT_EQ((*registry)->ids.at(lower).cid[0], 0xAA);
  EXPECT_TRUE((*registry)->ids.at(lower).instrument);
  EXPECT_FALSE((*registry)->ids.contains("vst3:nope"));
}

TEST(Vst3Folders, HomeComesFirstAndOnlyWhenSet) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(vst3::search_folders(),
              (std::vector<fs::path>{"/home/someone/.vst3", "/usr/local/lib/vst3", "/usr/lib/vst3"}));
  }
  // Without HOME the user's folder is left out altogether, not replaced by a relative ".vst3".
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(vst3::search_folders(), (std::vector<fs::path>{"/usr/local/lib/vst3", "/usr/lib/vst3"}));
}

// EXPECT_EXIT runs the block in a child process, so the broken mark does not reach the other
// tests. It matches the child's stderr, which is why both results are printed there. The load
// fails with the registry's text, not with one about the path, and scan_name gives no name instead
// of an error.
TEST(Vst3Registry, ABrokenLockRefusesLoads) {
  EXPECT_EXIT(
      {
        vst3::registry().mark_broken();
        auto module = vst3::load_module("/nowhere.vst3");
        std::fprintf(stderr, "%s\n", module ? "loaded" : module.error().c_str());
        std::fprintf(stderr, "%s\n", vst3::scan_name("vst3:00000000000000000000000000000000") ? "named" : "nameless");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "The plugin registry is not available\nnameless");
}
