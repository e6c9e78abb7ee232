// The CLAP test plug-in told to output NaN for a block, as a lane's instrument and as an insert on
// another lane: that block enters its lane as silence and the project plays on exactly as it would
// have, in the player and in an offline mix.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/media.hpp"
#include "plugins/clap_support.hpp"
#include "plugins/plugin_home.hpp"
#include "project/player/project_player.hpp"
#include "project/player/render.hpp"
#include "support/scoped_env.hpp"
#include "wire/project_records.hpp"

namespace native_engine {
namespace {

constexpr std::uint32_t rate = 48000;

class NonFiniteOutput : public testing::Test {
 protected:
  NonFiniteOutput() : library_(home_.install_clap("installed/orvalune-fixture.clap", "fixture.clap")) {}

  // A plug-in instrument holding a note, and the built-in synth through the plug-in gain insert.
  static project::ProjectSpec project() {
    const std::string json = std::string(R"({"lanes": [
        {"id": "p", "gain": 1, "pan": 0, "mute": false, "solo": false, "notes": [[0, 10, 69, 100]],
         "instrument": {"kind": "native", "pluginId": ")") + test_support::sine_id + R"("}},
        {"id": "e", "gain": 1, "pan": 0, "mute": false, "solo": false, "notes": [[0, 10, 57, 100]],
         "instrument": {"kind": "synth", "preset": "keys"},
         "inserts": [{"id": "g", "type": "native", "enabled": true, "pluginId": ")" +
                             test_support::gain_id + R"("}]}]})";
    auto document = wire::parse(json);
    EXPECT_TRUE(document);
    auto given = wire::read<project::ProjectSpec>(document->root());
    EXPECT_TRUE(given) << (given ? "" : given.error());
    return given ? std::move(*given) : project::ProjectSpec{};
  }

  project::ProjectPlayer build() {
    auto player = project::ProjectPlayer::build(project(), media_, nullptr, rate, {});
    EXPECT_TRUE(player.lanes[0].instrument && player.lanes[0].instrument->native());
    EXPECT_EQ(player.lanes[1].strip.inserts.at(0).type(), effects::Insert::Type::native);
    player.start(0);
    return player;
  }

  fixture_record& record() { return library_.record(); }

  test_support::PluginHome home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().string()};
  test_support::ScopedEnv clap_path_{"CLAP_PATH", std::nullopt};
  test_support::FixtureLibrary library_;  // the library the host loads: one record
  const bool registered_ = (test_support::register_found_clap_bundles(), true);
  media::MediaLibrary media_;
};

TEST_F(NonFiniteOutput, APluginBlockOfNaNLeavesItsLanesPlaying) {
  auto clean = build(), hit = build();
  constexpr std::size_t block = 512, blocks = 40, bad = 10;
  std::vector<float> expected(2 * block * blocks, 0.0f), got(2 * block * blocks, 0.0f);
  for (std::size_t b = 0; b < blocks; ++b) {
    const double start = static_cast<double>(b * block) / rate;
    clean.render(std::span(expected).subspan(2 * block * b, 2 * block), 2, start, rate, 1.0f, true);
    // The instrument's block, then the insert's first sub-block of the same call.
    if (b == bad) record().nan_blocks = 2;
    hit.render(std::span(got).subspan(2 * block * b, 2 * block), 2, start, rate, 1.0f, true);
    ASSERT_EQ(record().nan_blocks, 0);
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(std::isfinite(got[i])) << i;
    if (i / (2 * block) != bad) {
      ASSERT_EQ(got[i], expected[i]) << "sample " << i;
    }
  }
  float peak = 0;
  for (std::size_t i = got.size() - 2 * block; i < got.size(); ++i) peak = std::max(peak, std::fabs(got[i]));
  EXPECT_GT(peak, 0.05f) << "both lanes sound after the bad block";
}

TEST_F(NonFiniteOutput, AnOfflineMixHasSoundAfterThePluginsBadBlocks) {
  auto mix = [&](int nan_blocks) {
    record().nan_blocks = nan_blocks;
    auto wav = render::render_mix(project(), media_, nullptr, rate, {0.0, 1.0, 0.0}, [](float) { return true; });
    EXPECT_TRUE(wav && *wav);
    return wav && *wav ? **wav : std::vector<std::uint8_t>{};
  };
  const auto expected = mix(0), got = mix(2);
  ASSERT_EQ(got.size(), expected.size());
  // The mix renders 4096 frames at a time: the instrument's first 4096 frames and the insert's
  // first 128 were NaN. From there on the mix is what it is without them, and it is not silence.
  constexpr std::size_t after = 44 + 6 * 4096;
  ASSERT_GT(got.size(), after);
  EXPECT_TRUE(std::equal(got.begin() + after, got.end(), expected.begin() + after));
  EXPECT_TRUE(std::any_of(got.begin() + after, got.end(), [](std::uint8_t b) { return b != 0; }));
}

}  // namespace
}  // namespace native_engine
