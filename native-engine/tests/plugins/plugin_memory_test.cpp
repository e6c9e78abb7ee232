// The project budget's allowance for plug-ins: each instance, insert or instrument, CLAP or VST 3,
// is counted the stated allowance, and what building a player of them really takes (the
// plug-ins' own allocations included, on every thread) stays within the estimate.
#include "project/player/player_memory.hpp"

#include <gtest/gtest.h>

#include <string>

#include "media/media.hpp"
#include "plugins/clap_support.hpp"
#include "plugins/plugin_home.hpp"
#include "project/player/project_player.hpp"
#include "support/heap_peak.hpp"
#include "support/project_spec.hpp"
#include "support/scoped_env.hpp"

namespace project = native_engine::project;
using test_support::spec_of;

namespace {

// Joins `count` plug-in inserts with commas and adds no brackets, so the caller places the list: 2
// gives objects p0 and p1, 0 an empty string. The plug-in id goes in unescaped.
std::string inserts_of(const std::string& plugin, int count) {
  std::string list;
  for (int i = 0; i < count; ++i)
    list += (i ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) +
            R"(","type":"native","enabled":true,"pluginId":")" + plugin + R"("})";
  return list;
}

// `more` is pasted behind the notes of every lane, so it must be empty or start with a comma. The
// lanes share its text, insert ids included: 4 lanes of 5 inserts each hold p0 to p4.
std::string lanes_of(int count, const std::string& more) {
  std::string list;
  for (int i = 0; i < count; ++i)
    list += (i ? "," : "") + std::string(R"({"id":"l)") + std::to_string(i) +
            R"(","gain":1,"pan":0,"mute":false,"solo":false,"notes":[{"pitch":60,"velocity":90,"on":0,"off":0.5}])" +
            more + "}";
  return R"({"lanes":[)" + list + "]}";
}

class PluginMemory : public testing::Test {
protected:
  // Declared first, as the members below read its path while they are built.
  test_support::PluginHome home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  test_support::ScopedEnv clap_path_{"CLAP_PATH", std::nullopt};
  std::filesystem::path vst3_ = home_.install_vst3("OrvaluneFixture", "Fixture.vst3");
  std::filesystem::path clap_ = home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap");
};

}  // namespace

TEST_F(PluginMemory, EveryInstanceIsCountedItsAllowanceAndTheBuildStaysWithinIt) {
  if (!test_support::HeapPeak::counts()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  struct Case {
    const char* what;
    std::string document;
    // Lanes times plug-ins per lane: 4 x 5 = 20 inserts, or 6 x 1 = 6 instruments.
    std::size_t instances;
  };
  const Case cases[] = {
      {"CLAP inserts", lanes_of(4, R"(,"inserts":[)" + inserts_of(test_support::gain_id, 5) + "]"), 20},
      {"VST 3 inserts", lanes_of(4, R"(,"inserts":[)" + inserts_of(test_support::kGainId, 5) + "]"), 20},
      {"CLAP instruments",
       lanes_of(6, std::string(R"(,"instrument":{"kind":"native","pluginId":")") + test_support::sine_id + R"("})"), 6},
      {"VST 3 instruments",
       lanes_of(6, R"(,"instrument":{"kind":"native","pluginId":")" + test_support::kSynthId + R"("})"), 6},
  };
  native_engine::media::MediaLibrary library;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto document = spec_of(c.document);
    // The allowance is counted per instance, beside everything else the document asks for.
    auto without = document;
    // Lanes and notes stay in the copy, so the two estimates differ only by the plug-ins.
    for (auto& lane : without.lanes) {
      lane.inserts.clear();
      lane.instrument.reset();
    }
    EXPECT_GE(project::player_bytes(document, 48000),
              project::player_bytes(without, 48000) + c.instances * project::plugin_instance_bytes);
    // Made after the document is parsed and before the player, so that the build is what it
    // measures.
    test_support::HeapPeak peak;
    {
      auto player = project::ProjectPlayer::build(document, library, nullptr, 48000, {});
      // A plug-in that failed to load could take little memory and let the limit below pass for
      // nothing.
      ASSERT_EQ(player.plugin_controls().size(), c.instances) << "every plug-in was made";
    }
    // The limit is the estimate for the whole document, lanes and notes as well as plug-ins.
    EXPECT_LE(peak.bytes(), project::player_bytes(document, 48000)) << "peak " << peak.bytes();
  }
}
