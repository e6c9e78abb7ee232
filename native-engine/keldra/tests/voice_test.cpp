#include "voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "synth_bank.hpp"
#include "support/alloc_guard.hpp"

using keldra::Channel;
using keldra::RegionPair;
using keldra::Voice;
using keldra::VoiceState;
using keldra_test::square_bank;
using keldra_test::Generators;

namespace {

const keldra::SynthesizerSettings settings{.sample_rate = 48000, .block_size = 64, .maximum_polyphony = 8};

std::vector<Channel> sixteen_channels() {
  std::vector<Channel> channels;
  for (int i = 0; i < 16; ++i) channels.emplace_back(i);
  return channels;
}

// One voice playing the first regions of a bank on channel 0.
struct Rig {
  Rig(const bank_builder::BankModel& source, int key, int velocity = 127)
      : bank(keldra_test::load(source)), channels(sixteen_channels()), voice(settings) {
    start(key, velocity);
  }
  explicit Rig(Generators instrument, Generators preset = {}, int key = 60, int velocity = 127)
      : Rig(square_bank(std::move(instrument), std::move(preset)), key, velocity) {}

  void start(int key, int velocity) {
    const RegionPair pair(bank->presets()[0].regions[0], bank->instruments()[0].regions[0], key, velocity);
    voice.start(pair, 0, key, velocity);
  }
  bool process() {
    test_support::AllocGuard guard;
    return voice.process(bank->wave_data(), channels);
  }
  // The dry gain before pan: the left and right gains lie on a circle of this radius.
  float gain() const { return std::hypot(voice.current_gains().left, voice.current_gains().right); }

  std::shared_ptr<const keldra::SoundFont> bank;
  std::vector<Channel> channels;
  Voice voice;
};

}  // namespace

TEST(Voice, NoteGainFollowsAttenuationResonanceAndVelocity) {
  struct Case {
    const char* name;
    Generators instrument, preset;
    int velocity;
    float note_gain;
  };
  const Case cases[] = {
      {"nothing", {}, {}, 127, 1.0f},
      {"10 dB", {{48, 100}}, {}, 127, 0.6309573f},  // counted at 0.4: 10^(-4 / 20)
      {"10 dB from both levels", {{48, 50}}, {{48, 50}}, 127, 0.6309573f},
      {"6 dB resonance", {{9, 60}}, {}, 127, 0.7079458f},
      // A Q of zero or less is no resonance: the attenuation stays whole.
      {"10 dB and Q 0", {{48, 100}, {9, 0}}, {}, 127, 0.6309573f},
      {"10 dB and Q -10 dB", {{48, 100}, {9, -100}}, {}, 127, 0.6309573f},
      {"10 dB and Q -1 cB", {{48, 100}, {9, -1}}, {}, 127, 0.6309573f},
      {"negative attenuation", {{48, -100}}, {}, 127, 1.0f},
      {"velocity 64", {}, {}, 64, 0.25396f},  // the default modulator adds 119.05 cB in full
      {"velocity 0", {}, {}, 0, 0.0f},
  };
  for (const auto& c : cases) {
    Rig rig(c.instrument, c.preset, 60, c.velocity);
    EXPECT_NEAR(rig.voice.note_gain(), c.note_gain, 2e-4) << c.name;
  }
}

TEST(Voice, AQOfZeroOrLessFiltersAsNoResonance) {
  // A cutoff of about 1 kHz, well inside the band, so that the filter shapes the square wave.
  Rig flat({{8, 8000}, {9, 0}});
  for (const int q : {-1, -100, -960}) {
    Rig negative({{8, 8000}, {9, static_cast<std::int16_t>(q)}});
    for (int block = 0; block < 4; ++block) {
      ASSERT_TRUE(flat.process());
      ASSERT_TRUE(negative.process());
      ASSERT_TRUE(flat.voice.filter().active());
      for (std::size_t i = 0; i < flat.voice.block().size(); ++i)
        ASSERT_EQ(negative.voice.block()[i], flat.voice.block()[i]) << "Q " << q << " block " << block << " frame " << i;
    }
    flat.start(60, 127);
  }
}

TEST(Voice, AVoiceStartedWithVelocityZeroEndsAtItsFirstBlock) {
  Rig rig({}, {}, 60, 0);
  EXPECT_FALSE(rig.process());
}

TEST(Voice, ANoteOffWaitsForTheMinimumLength) {
  // 48000 / 500 = 96 samples: a note off 1 ms (48 samples) in releases with the third block.
  Rig rig(Generators{});
  ASSERT_TRUE(rig.process());  // samples 0 to 63
  rig.voice.request_release_rt();
  ASSERT_TRUE(rig.process());  // 64 to 127: 64 played so far
  EXPECT_EQ(rig.voice.state(), VoiceState::release_requested);
  ASSERT_TRUE(rig.process());  // 128 on: 128 played
  EXPECT_EQ(rig.voice.state(), VoiceState::released);
  EXPECT_EQ(rig.voice.volume_envelope().stage(), keldra::EnvelopeStage::release);
}

TEST(Voice, TheHoldPedalKeepsAReleasedNoteSounding) {
  Rig rig({{38, 0}});  // a 1 s release
  rig.channels[0].control_change_rt(64, 127);
  for (int block = 0; block < 4; ++block) ASSERT_TRUE(rig.process());
  rig.voice.request_release_rt();
  for (int block = 0; block < 50; ++block) ASSERT_TRUE(rig.process());
  EXPECT_EQ(rig.voice.state(), VoiceState::release_requested);
  rig.channels[0].control_change_rt(64, 0);
  ASSERT_TRUE(rig.process());
  EXPECT_EQ(rig.voice.state(), VoiceState::released);
}

TEST(Voice, ACutoffAtOrAboveItsLimitFiltersNothing) {
  // 0.499 x 48000 = 23952 Hz; 13900 absolute cents are 25093 Hz, 13500 (the default) 19912 Hz.
  Rig open({{8, 13900}});
  ASSERT_TRUE(open.process());
  EXPECT_FALSE(open.voice.filter().active());
  for (float s : open.voice.block()) ASSERT_TRUE(s == 0.5f || s == -0.5f) << s;  // the square as it is

  Rig filtered(Generators{});
  ASSERT_TRUE(filtered.process());
  EXPECT_TRUE(filtered.voice.filter().active());
  bool changed = false;
  for (float s : filtered.voice.block()) changed |= s != 0.5f && s != -0.5f;
  EXPECT_TRUE(changed);
}

TEST(Voice, PanAddsChannelAndRegionPanOnASineLaw) {
  struct Case {
    int channel_pan;  // 14-bit
    std::int16_t region_pan;  // tenths of a percent
    float left, right;        // as fractions of the gain
  };
  const float quarter = std::cos(std::numbers::pi_v<float> / 4);
  const Case cases[] = {
      {8192, 0, quarter, quarter},
      {0, -500, 1, 0},        // hard left
      {0, 0, 1, 0},           // channel pan 0 alone is hard left too
      {16383, 0, 0, 1},       // hard right
      {8192, 500, 0, 1},
      {8192, -250, std::cos(std::numbers::pi_v<float> / 8), std::sin(std::numbers::pi_v<float> / 8)},
      {8192, -900, 1, 0},     // region pan is clamped to -50 %
  };
  for (const auto& c : cases) {
    Rig rig({{17, c.region_pan}});
    rig.channels[0].control_change_rt(10, c.channel_pan >> 7);
    rig.channels[0].control_change_rt(42, c.channel_pan & 0x7F);
    ASSERT_TRUE(rig.process());
    const float gain = rig.gain();
    ASSERT_GT(gain, 0.0f);
    EXPECT_NEAR(rig.voice.current_gains().left / gain, c.left, 1e-3) << c.channel_pan << " " << c.region_pan;
    EXPECT_NEAR(rig.voice.current_gains().right / gain, c.right, 1e-3) << c.channel_pan << " " << c.region_pan;
  }
}

TEST(Voice, GainIsTheSquareOfVolumeAndExpressionTimesNoteGainAndEnvelope) {
  Rig rig({{48, 100}});
  rig.channels[0].control_change_rt(7, 64);
  rig.channels[0].control_change_rt(11, 32);
  ASSERT_TRUE(rig.process());
  const float level = (64 << 7) / 16383.0f * (32 << 7) / 16383.0f;
  EXPECT_NEAR(rig.gain(), level * level * rig.voice.note_gain() * rig.voice.volume_envelope().value(), 1e-6);
}

TEST(Voice, SendsAddRegionAndChannelAndClampAtOne) {
  struct Case {
    std::int16_t region_reverb, region_chorus;
    int channel_reverb, channel_chorus;
    float reverb, chorus;
  };
  const Case cases[] = {
      {0, 0, 40, 0, 40 / 127.0f, 0},  // the channel defaults
      {500, 250, 0, 127, 0.5f, 1},
      {800, 0, 127, 0, 1, 0},
      {-500, 0, 40, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Rig rig({{16, c.region_reverb}, {15, c.region_chorus}});
    rig.channels[0].control_change_rt(91, c.channel_reverb);
    rig.channels[0].control_change_rt(93, c.channel_chorus);
    ASSERT_TRUE(rig.process());
    EXPECT_NEAR(rig.voice.current_gains().reverb, c.reverb, 1e-6);
    EXPECT_NEAR(rig.voice.current_gains().chorus, c.chorus, 1e-6);
  }
}

TEST(Voice, OnlyAPositiveModulationLfoToVolumeModulatesTheGain) {
  // A 10 Hz modulation LFO (349 absolute cents) without delay.
  const Generators lfo{{21, -12000}, {22, 349}};
  auto gains = [&](std::int16_t to_volume) {
    auto generators = lfo;
    generators.push_back({13, to_volume});
    Rig rig(generators);
    std::vector<float> out;
    for (int block = 0; block < 40; ++block) {
      rig.process();
      out.push_back(rig.gain());
    }
    return out;
  };
  const auto plain = gains(0);
  EXPECT_EQ(gains(-100), plain);
  EXPECT_NE(gains(100), plain);
  // Beyond the format's 96 dB the swing is held there, so the gain stays finite.
  const auto held = gains(960);
  EXPECT_EQ(gains(32767), held);
  for (float gain : held) EXPECT_TRUE(std::isfinite(gain));
}

TEST(Voice, TheFirstBlockStartsAtItsOwnGains) {
  Rig rig(Generators{});
  for (int block = 0; block < 10; ++block) ASSERT_TRUE(rig.process());
  rig.channels[0].control_change_rt(10, 0);  // the next note is panned hard left
  rig.start(64, 100);
  ASSERT_TRUE(rig.process());
  EXPECT_EQ(rig.voice.previous_gains().left, rig.voice.current_gains().left);
  EXPECT_EQ(rig.voice.previous_gains().right, rig.voice.current_gains().right);
  ASSERT_TRUE(rig.process());
  EXPECT_NE(rig.voice.previous_gains().left, rig.voice.current_gains().left);  // the attack ramps on
}

TEST(Voice, PitchAddsKeyChannelTuningAndBend) {
  // A rising ramp without a loop: the point read on frame 1 is the step.
  bank_builder::BankModel bank;
  keldra_test::Tone ramp;
  for (int n = 0; n < 400; ++n) ramp.points.push_back(static_cast<std::int16_t>(n * 64));
  keldra_test::add_tone(bank, ramp);
  bank.instruments.push_back({"ramp", {keldra_test::instrument_zone({{8, 13900}})}});
  bank.presets.push_back({"ramp", 0, 0, {keldra_test::preset_zone({})}});
  struct Case {
    const char* name;
    int key;
    std::vector<std::pair<int, int>> controllers;
    std::pair<int, int> bend;  // LSB, MSB
    float step;
  };
  const Case cases[] = {
      {"root", 60, {}, {0, 64}, 1},
      {"octave up", 72, {}, {0, 64}, 2},
      {"coarse tune", 48, {{101, 0}, {100, 2}, {6, 64 + 24}}, {0, 64}, 2},
      {"bend range 12, bent down fully", 72, {{101, 0}, {100, 0}, {6, 12}}, {0, 0}, 1},
      {"default range, half up", 60, {}, {0, 96}, std::exp2(1.0f / 12)},
  };
  for (const auto& c : cases) {
    Rig rig(bank, c.key);
    for (const auto& [controller, value] : c.controllers) rig.channels[0].control_change_rt(controller, value);
    rig.channels[0].set_pitch_bend_rt(c.bend.first, c.bend.second);
    ASSERT_TRUE(rig.process());
    EXPECT_NEAR(rig.voice.block()[1] * 32768 / 64, c.step, 1e-3) << c.name;
  }
}
