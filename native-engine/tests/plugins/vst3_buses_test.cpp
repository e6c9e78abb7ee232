// VST 3 plug-ins that declare what real ones do, on the host's bus negotiation and processing: a
// mono main input that refuses stereo, a side-chain bus, an instrument with four outputs. Each
// class refuses ("short buses") a block that gives it fewer buses or channels than it settled on.
#include "plugins/vst3/buses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/plugin.hpp"
#include "plugins/vst3_home.hpp"
#include "support/alloc_guard.hpp"

namespace vst3 = native_engine::plugins::vst3;
using test_support::kMonoInId;
using test_support::kMultiOutId;
using test_support::kSidechainId;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

class Vst3Buses : public test_support::Vst3Home {
protected:
  void SetUp() override { ASSERT_EQ(vst3::scan_bundle(install("OrvaluneBuses", "Buses.vst3")).size(), 3u); }

  std::unique_ptr<vst3::Vst3Plugin> load(const std::string& id) {
    auto plugin = vst3::Vst3Plugin::load(id, 48000);
    if (!plugin) ADD_FAILURE() << plugin.error();
    return plugin ? std::move(*plugin) : nullptr;
  }

  // The calls since the last look that begin with the class's name, without it.
  std::vector<std::string> take_calls(const std::string& name) {
    std::vector<std::string> own;
    for (const auto& line : calls())
      if (line.starts_with(name + ": ")) own.push_back(line.substr(name.size() + 2));
    std::filesystem::remove(log_);
    return own;
  }

  static void process(vst3::Vst3Plugin& plugin, std::vector<float>& left, std::vector<float>& right) {
    test_support::AllocGuard no_allocation;
    plugin.process(left, right);
  }
};

// The calls that settle the buses, in order, between creation and setupProcessing.
std::vector<std::string> settling(const std::vector<std::string>& calls) {
  std::vector<std::string> kept;
  for (const auto& line : calls)
    if (line.starts_with("setBusArrangements") || line.starts_with("activateBus")) kept.push_back(line);
  return kept;
}

}  // namespace

TEST_F(Vst3Buses, AMonoInputThatRefusesStereoKeepsItsOwnArrangementAndHearsTheMean) {
  auto effect = load(kMonoInId);
  ASSERT_TRUE(effect);
  // Stereo first (refused), then what it declares (524288 is the mono speaker); its main buses on.
  EXPECT_THAT(settling(take_calls("Mono In Effect")),
              ElementsAre("setBusArrangements 1:3 1:3", "setBusArrangements 1:524288 1:3", "activateBus 0 1 0 1",
                          "activateBus 0 0 0 1"));
  std::vector<float> left(64, 1.0f), right(64, 0.5f);
  process(*effect, left, right);
  EXPECT_EQ(left, std::vector<float>(64, 0.75f));
  EXPECT_EQ(right, std::vector<float>(64, 0.75f));
  EXPECT_THAT(take_calls("Mono In Effect"), ElementsAre("setProcessing 1", "process in 1 out 2"));
}

// The side-chain effect gates everything away when its side-chain, which it declares active by
// default, is left off: it then has no channels, as such plug-ins see it.
TEST_F(Vst3Buses, ADefaultActiveSideChainStaysOnAndIsPassedSilent) {
  auto effect = load(kSidechainId);
  ASSERT_TRUE(effect);
  // Its own arrangement already has a stereo main bus: one proposal, taken; both inputs on.
  EXPECT_THAT(settling(take_calls("Sidechain Effect")),
              ElementsAre("setBusArrangements 2:3,524288 1:3", "activateBus 0 1 0 1", "activateBus 0 0 0 1",
                          "activateBus 0 0 1 1"));
  std::vector<float> left(128, 0.5f), right(128, -0.25f);
  for (int block = 0; block < 3; ++block) {
    process(*effect, left, right);
    EXPECT_EQ(left, std::vector<float>(128, 0.5f)) << block;
    EXPECT_EQ(right, std::vector<float>(128, -0.25f)) << block;
  }
  const auto heard = take_calls("Sidechain Effect");
  EXPECT_THAT(heard, Contains("process in 2 1 out 2"));
  EXPECT_THAT(heard, Not(Contains(HasSubstr("not silent"))));
  EXPECT_THAT(heard, Not(Contains("short buses")));
  EXPECT_THAT(heard, Not(Contains("side-chain of 0 channels")));
}

TEST_F(Vst3Buses, OnlyTheMainOutputOfAMultiOutputInstrumentReachesTheLane) {
  auto synth = load(kMultiOutId);
  ASSERT_TRUE(synth);
  EXPECT_EQ(synth->info().kind, "instrument");
  // An instrument's input buses stay off (it has none); its main output and notes are on.
  EXPECT_THAT(settling(take_calls("Multi Out Synth")),
              ElementsAre("setBusArrangements 0:0 4:3,3,3,524288", "activateBus 0 1 0 1", "activateBus 1 0 0 1"));
  synth->note(69, 127);
  std::vector<float> left(256, 0.0f), right(256, 0.0f);
  process(*synth, left, right);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float expected = static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    ASSERT_NEAR(left[i], expected, 1e-5) << i;  // the aux outputs' 0.9 is nowhere
    ASSERT_EQ(right[i], left[i]);
  }
  EXPECT_THAT(take_calls("Multi Out Synth"), Contains("process in out 2 2 2 1"));
}
