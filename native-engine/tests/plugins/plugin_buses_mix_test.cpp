// The offline mix of a project whose plug-ins declare several buses and ports: the same host as
// the audio thread's, so no call in the mix gets fewer buffers or channels than the plug-in
// declared either, and only the main outputs are mixed; and lanes whose plug-in inserts are muted.
#include "project/player/render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "clap_support.hpp"
#include "plugins/vst3_home.hpp"
#include "wire/project_records.hpp"
#include "support/project_spec.hpp"

using test_support::spec_of;

namespace render = native_engine::render;
namespace project = native_engine::project;
namespace wire = native_engine::wire;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr std::uint32_t rate = 48000;

std::string insert(const std::string& id, const std::string& plugin) {
  return R"({"id": ")" + id + R"(", "type": "native", "enabled": true, "pluginId": ")" + plugin + R"("})";
}

std::string lane(const std::string& id, const std::string& plugin, const std::string& inserts) {
  return R"({"id": ")" + id + R"(", "gain": 1, "pan": 0, "mute": false, "solo": false,
             "instrument": {"kind": "native", "pluginId": ")" + plugin + R"("},
             "notes": [[0.0, 1.0, 69, 127]], "inserts": [)" + inserts + "]}";
}

// The mix's left and right samples, from its 24-bit WAV image.
struct Heard {
  std::vector<float> left, right;
};
Heard heard(const std::vector<std::uint8_t>& wav) {
  Heard out;
  for (std::size_t at = 44; at + 6 <= wav.size(); at += 6)
    for (int side = 0; side < 2; ++side) {
      const std::size_t i = at + 3 * static_cast<std::size_t>(side);
      std::int32_t value = wav[i] | wav[i + 1] << 8 | wav[i + 2] << 16;
      if (value & 0x800000) value -= 0x1000000;
      (side == 0 ? out.left : out.right).push_back(static_cast<float>(value) / 8388608.0f);
    }
  return out;
}

class PluginBusesMix : public test_support::Vst3Home {
protected:
  void SetUp() override { install("OrvaluneBuses", "Buses.vst3"); }
  test_support::InstalledClapFixture clap_{test_support::ports_fixture()};
  // The CLAP fixture points HOME at a folder of its own; the VST 3 search needs this one's.
  test_support::ScopedEnv home_again_{"HOME", home_.path().string()};
};

}  // namespace

TEST_F(PluginBusesMix, EveryDeclaredBusIsGivenAndOnlyTheMainOutputsAreHeard) {
  struct Case {
    const char* what;
    std::string project;
    std::string plugin;  // whose calls tell what it was given
  };
  const Case cases[] = {
      {"a multi-output instrument through a side-chain and a mono-input effect",
       R"({"lanes": [)" +
           lane("m", test_support::kMultiOutId,
                insert("s", test_support::kSidechainId) + ", " + insert("i", test_support::kMonoInId)) +
           "]}",
       "Multi Out Synth"},
      {"an instrument that declares an input, through a mono effect",
       R"({"lanes": [)" + lane("t", test_support::template_id, insert("e", test_support::mono_id)) + "]}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clap_.library().reset();
    const auto made = render::render_mix(spec_of(c.project), native_engine::media::MediaLibrary{}, nullptr, rate,
                                         render::MixRange{0, 1, 0}, [](float) { return true; });
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(*made);
    const auto mix = heard(**made);
    ASSERT_GE(mix.left.size(), rate);
    double sum = 0;
    float peak = 0;
    for (std::size_t i = 0; i < rate; ++i) {
      sum += mix.left[i];
      peak = std::max(peak, std::fabs(mix.left[i]));
      ASSERT_NEAR(mix.left[i], mix.right[i], 1e-6) << i;  // a centred lane of one mono or stereo sound
    }
    EXPECT_GT(peak, 0.05f) << "the instrument is heard through its inserts";
    // A sine has no mean: an aux output's constant 0.9 mixed in would have shown as one.
    EXPECT_LT(std::fabs(sum / rate), 0.01);
    EXPECT_EQ(clap_.record().short_ports, 0);
    EXPECT_THAT(calls(), Not(Contains(HasSubstr("short buses"))));
    EXPECT_THAT(calls(), Not(Contains(HasSubstr("not silent"))));
  }
  EXPECT_THAT(calls(), Contains("Sidechain Effect: process in 2 1 out 2"));
  EXPECT_THAT(calls(), Contains("Mono In Effect: process in 1 out 2"));
  EXPECT_THAT(calls(), Contains("Multi Out Synth: process in out 2 2 2 1"));
}

// Mute and solo act at the lane's end: a lane whose insert makes a sound of its own is silent
// when it is muted or soloed out, and sounds when it is heard.
TEST(MutedLanePlugins, ALaneThatIsNotHeardIsSilentAfterItsInserts) {
  test_support::InstalledClapFixture clap;
  const auto lane_with = [](const std::string& id, bool mute, bool solo, const std::string& inserts) {
    return R"({"id": ")" + id + R"(", "gain": 1, "pan": 0, "mute": )" + (mute ? "true" : "false") +
           R"(, "solo": )" + (solo ? "true" : "false") + R"(, "inserts": [)" + inserts + "]}";
  };
  const std::string generator = insert("g", test_support::gain_id);
  struct Case {
    const char* what;
    std::string lanes;
    bool heard;
  };
  const Case cases[] = {
      {"heard", lane_with("a", false, false, generator), true},
      {"muted", lane_with("a", true, false, generator), false},
      {"soloed out", lane_with("a", false, false, generator) + ", " + lane_with("b", false, true, ""), false},
      {"soloed and muted", lane_with("a", true, true, generator), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clap.library().reset();
    clap.record().gain_adds = 0.25f;  // the insert's own sound, whatever its input
    const auto made = render::render_mix(spec_of(R"({"lanes": [)" + c.lanes + "]}"),
                                         native_engine::media::MediaLibrary{}, nullptr, rate,
                                         render::MixRange{0, 0.5, 0}, [](float) { return true; });
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(*made);
    const auto mix = heard(**made);
    ASSERT_GE(mix.left.size(), rate / 2);
    float peak = 0;
    for (std::size_t i = 0; i < mix.left.size(); ++i)
      peak = std::max({peak, std::fabs(mix.left[i]), std::fabs(mix.right[i])});
    if (c.heard)
      EXPECT_NEAR(peak, 0.25f, 1e-3f);
    else
      EXPECT_EQ(peak, 0.0f);
    EXPECT_GT(clap.record().process_calls, 0) << "the insert ran";
  }
}
