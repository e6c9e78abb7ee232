// Listing and loading plug-ins of both formats in this process (no scan child installed, no
// main-thread runner): the order of the joint list, the texts of ids nobody offers, and the state
// restore that ends a load.
#include "plugins/formats/formats.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/clap_support.hpp"
#include "plugins/plugin_home.hpp"
#include "support/scoped_env.hpp"

namespace native_engine::plugins {
namespace {

using test_support::kGainId;
using test_support::kSynthId;

// Gives each test a plug-in home of its own. Member order matters: home_ must exist before its
// path goes into HOME, and is destroyed last, after the environment is restored. Clearing
// CLAP_PATH keeps bundles from the caller's environment out of the lists.
class Formats : public testing::Test {
 protected:
  test_support::PluginHome home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  test_support::ScopedEnv clap_path_{"CLAP_PATH", std::nullopt};
};

const std::vector<PluginInfo> clap_classes = {
    {test_support::sine_id, "Fixture Sine", "Orvalune Tests", "instrument", "clap"},
    {test_support::gain_id, "Fixture Gain", "Orvalune Tests", "effect", "clap"},
    {test_support::odd_id, "Odd \xEF\xBF\xBD Name", "", "effect", "clap"},
};
// Tests pick entries by index: 0 is the instrument and 1 the effect, while entry 0 of the CLAP
// list is an instrument.
const std::vector<PluginInfo> vst3_classes = {
    {kSynthId, "Fixture Synth", "Orvalune Fixtures", "instrument", "vst3"},
    {kGainId, "Fixture Gain", "Orvalune Fixtures", "effect", "vst3"},
};

TEST_F(Formats, TheScanListsEveryClapClassBeforeTheVst3Ones) {
  // VST3 is installed first, so the order of installing cannot be what puts the CLAP classes in
  // front.
  home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  auto expected = clap_classes;
  expected.insert(expected.end(), vst3_classes.begin(), vst3_classes.end());
  EXPECT_EQ(scan(), expected);
}

TEST_F(Formats, AnIdThatNoPluginAnswersHasItsText) {
  home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  // A format name without a colon, an unknown format and a prefix in the wrong case all count as
  // no plugin, and the whole id is quoted. A known format with an unknown id is reported as not
  // installed; there the CLAP text drops the prefix and the VST3 text keeps it.
  const std::pair<std::string, std::string> cases[] = {
      {"vst3", "No plugin vst3 on this computer"},
      {"clap", "No plugin clap on this computer"},
      {"au:org.example.synth", "No plugin au:org.example.synth on this computer"},
      {"CLAP:org.orvalune.fixture.sine", "No plugin CLAP:org.orvalune.fixture.sine on this computer"},
      {"clap:org.example.none", "The plugin org.example.none is not installed on this computer"},
      {"vst3:00000000000000000000000000000000",
       "The plugin vst3:00000000000000000000000000000000 is not installed on this computer"},
  };
  for (const auto& [id, text] : cases) {
    auto loaded = load(id, 48000, std::nullopt);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error(), text);
  }
}

TEST_F(Formats, AnIdOfEitherFormatLoadsThePluginItNames) {
  home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  // One CLAP instrument and one VST3 effect, so format and kind both differ between the two
  // rounds.
  for (const auto& info : {clap_classes[0], vst3_classes[1]}) {
    auto loaded = load(info.id, 44100, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)->info().id, info.id);
    EXPECT_EQ((*loaded)->info().kind, info.kind);
  }
}

TEST_F(Formats, AGivenStateIsRestoredAndARefusedOneEndsThePlugin) {
  const auto file = home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
  test_support::FixtureLibrary library(file);  // the same library the host loads: one record
  test_support::register_found_clap_bundles();
  // The gain class takes its state as the raw bytes of one double. 2.5 is exact in double and in
  // float, so the parameter can be compared without a tolerance.
  double gain = 2.5;
  std::vector<std::uint8_t> saved(sizeof gain);
  std::memcpy(saved.data(), &gain, sizeof gain);

  auto restored = load(test_support::gain_id, 48000, saved);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)->control()->params().at(0).value, 2.5f);

  // Set only after the first load, which had to succeed.
  library.record().state_load_fails = 1;
  // Taken as a baseline because the first plugin is still alive in restored; the rise by one below
  // can then only be the refused instance.
  const int destroyed = library.record().destroyed;
  auto refused = load(test_support::gain_id, 48000, saved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The plugin did not take its state");
  EXPECT_EQ(library.record().destroyed, destroyed + 1) << "torn down before the load answered";

  home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  // Two bytes reach the VST3 effect as its state and are answered with a text of their own,
  // distinct from that of a plugin refusing its state.
  auto damaged = load(kGainId, 48000, std::vector<std::uint8_t>{1, 2});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "The plugin's state is damaged");
}

}  // namespace
}  // namespace native_engine::plugins
