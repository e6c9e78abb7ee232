// Notes reach plug-ins at their frames of the block: the sample offsets of both formats, and a
// project mix whose plug-in instrument starts each note on the note's own frame.
#include "plugins/plugins.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support/alloc_guard.hpp"
#include "clap_support.hpp"
#include "plugins/clap/registry.hpp"
#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/plugin.hpp"
#include "plugins/vst3_home.hpp"
#include "project/player/render.hpp"
#include "wire/project_records.hpp"

namespace vst3 = native_engine::plugins::vst3;

namespace {

class Vst3Synth : public test_support::Vst3Home {
protected:
  void SetUp() override { ASSERT_EQ(vst3::scan_bundle(install("OrvaluneFixture", "Fixture.vst3")).size(), 2u); }
};

// The fixture synth's sine for a note of velocity 127, i frames after the note began.
float sine_after(std::size_t i, std::uint32_t rate) {
  return static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
}

}  // namespace

TEST(PluginNoteOffsets, ClapNotesCarryTheirFramesInTimeOrder) {
  test_support::InstalledClapFixture fixture;
  native_engine::plugins::clap::scan();  // an earlier test may have registered the id to its own copy
  auto plugin = fixture.load(test_support::sine_id);
  ASSERT_TRUE(plugin);
  plugin->note(60, 127, 5);
  plugin->note(61, 64, 90);
  plugin->note(60, 0, 90);
  plugin->note(62, 100, 40);  // before the last one's frame: it takes that frame
  std::vector<float> left(128), right(128);
  {
    test_support::AllocGuard no_allocation;
    plugin->process(left, right);
  }
  const auto& r = fixture.record();
  ASSERT_EQ(r.event_count, 4u);
  const std::uint32_t times[] = {5, 90, 90, 90};
  const std::int16_t keys[] = {60, 61, 60, 62};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.events[i].time, times[i]) << i;
    EXPECT_EQ(r.events[i].key, keys[i]) << i;
  }
  plugin->note(63, 127);  // the plain form: the block's first frame
  plugin->process(left, right);
  ASSERT_EQ(r.event_count, 1u);
  EXPECT_EQ(r.events[0].time, 0u);
}

TEST_F(Vst3Synth, NotesSoundFromTheirSampleOffsets) {
  auto synth = vst3::Vst3Plugin::load(test_support::kSynthId, 48000);
  ASSERT_TRUE(synth) << synth.error();
  (*synth)->note(69, 127, 37);
  (*synth)->note(69, 0, 100);
  std::vector<float> left(128, 0.5f), right(128, 0.5f);
  {
    test_support::AllocGuard no_allocation;
    (*synth)->process(left, right);
  }
  for (std::size_t i = 0; i < 128; ++i) {
    const float expected = i >= 37 && i < 100 ? sine_after(i - 37, 48000) : 0.0f;
    ASSERT_NEAR(left[i], expected, 1e-6) << i;
    ASSERT_EQ(right[i], left[i]) << i;
  }
}

// At both rates, 0.2871 s lies inside a 4096-frame chunk of the mix (frame 13780.8 at 48 kHz,
// 12661.1 at 44.1 kHz): the plug-in's sine starts, at phase 0, on the note's own frame.
TEST_F(Vst3Synth, AMixPlaysTheNotesFromTheirOwnFrames) {
  namespace wire = native_engine::wire;
  const std::string json = R"({"lanes": [{"id": "p", "gain": 1, "pan": 0, "mute": false, "solo": false,
      "instrument": {"kind": "native", "pluginId": ")" + test_support::kSynthId +
                           R"(", "state": null}, "notes": [[0.2871, 0.4, 69, 127]]}]})";
  auto document = wire::parse(json);  // reads the text in place
  ASSERT_TRUE(document);
  const auto given = wire::read<native_engine::project::ProjectSpec>(document->root());
  ASSERT_TRUE(given) << given.error();
  const native_engine::media::MediaLibrary library;
  for (const std::uint32_t rate : {48000u, 44100u}) {
    const auto made = native_engine::render::render_mix(*given, library, nullptr, rate, {0.0, 0.5, 0.0},
                                                        [](float) { return true; });
    ASSERT_TRUE(made && *made);
    const std::vector<std::uint8_t>& wav = **made;
    const auto sample = [&](std::size_t frame) {  // the left channel, as a float
      const std::size_t at = 44 + 6 * frame;
      auto value = static_cast<std::int32_t>(wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16);
      if (value >= 0x800000) value -= 0x1000000;
      return static_cast<float>(value) / 8388608.0f;
    };
    const auto frame = static_cast<std::size_t>(std::lround(0.2871 * rate));
    for (std::size_t k = 0; k <= frame; ++k) ASSERT_EQ(sample(k), 0.0f) << k << " at " << rate << " Hz";
    for (std::size_t i = 1; i < 400; ++i)
      ASSERT_NEAR(sample(frame + i), sine_after(i, rate), 3e-6) << i << " after the note at " << rate << " Hz";
  }
}
