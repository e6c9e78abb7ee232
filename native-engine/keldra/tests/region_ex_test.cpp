#include "region_ex.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "synth_bank.hpp"

using keldra::EnvelopeStage;
using keldra::LoopMode;
using keldra::RegionEx;
using keldra::RegionPair;
using keldra_test::square_bank;
using keldra_test::Generators;

namespace {

// The pair of the first preset region and the first instrument region of a square bank.
struct Note {
  explicit Note(Generators instrument, Generators preset = {}, int key = 60, int velocity = 127)
      : bank(keldra_test::load(square_bank(std::move(instrument), std::move(preset)))),
        pair(bank->presets()[0].regions[0], bank->instruments()[0].regions[0], key, velocity) {}
  std::shared_ptr<const keldra::SoundFont> bank;
  RegionPair pair;
};

}  // namespace

TEST(RegionEx, DefaultDelaysLieInsideTheFirstBlock) {
  // -12000 time cents are 2^-10 s, about 0.98 ms: 64 frames at 48000 Hz (1.33 ms) pass them.
  EXPECT_FLOAT_EQ(keldra::timecents_to_seconds(-12000), 0.0009765625f);
  Note note({});
  keldra::VolumeEnvelope volume(48000);
  keldra::ModulationEnvelope modulation(48000);
  RegionEx::start_volume_envelope(volume, note.pair, 60, 127);
  RegionEx::start_modulation_envelope(modulation, note.pair, 60, 127);
  EXPECT_EQ(volume.stage(), EnvelopeStage::delay);
  volume.process(64);
  modulation.process(64);
  EXPECT_NE(volume.stage(), EnvelopeStage::delay);
  EXPECT_NE(modulation.stage(), EnvelopeStage::delay);
}

TEST(RegionEx, VolumeSustainComesFromCentibelsOfAttenuation) {
  struct Case {
    std::int16_t sustain;  // centibels below full scale
    float level_after_decay;
    bool ends;
  };
  const Case cases[] = {
      {0, 1.0f, false},        // 0 dB: holds 1 after the decay starts
      {-100, 1.0f, false},     // negative attenuation is clamped to 1
      {200, 0.1f, false},      // 20 dB
      {1440, 0.0f, true},      // 144 dB: decays until 0.001 and ends
  };
  for (const auto& c : cases) {
    Note note({{37, c.sustain}});
    keldra::VolumeEnvelope envelope(48000);
    RegionEx::start_volume_envelope(envelope, note.pair, 60, 127);
    bool going = true;
    for (int block = 0; block < 20 && going; ++block) going = envelope.process(64);  // decay 2^-10 s
    EXPECT_EQ(!going, c.ends) << c.sustain;
    if (!c.ends) {
      EXPECT_NEAR(envelope.value(), c.level_after_decay, 1e-5) << c.sustain;
    }
  }
}

TEST(RegionEx, KeyNumberScalesHoldAndDecay) {
  // Hold 1 s (0 time cents), scaled by 100 cents per key: key 72 holds 2^(-12 x 100 / 1200) = 0.5 s,
  // key 48 holds 2 s. Delay and attack are the defaults (about 1 ms each).
  struct Case {
    int key;
    double hold_seconds;
  };
  for (const auto& c : {Case{60, 1.0}, Case{72, 0.5}, Case{48, 2.0}}) {
    Note note({{35, 0}, {39, 100}}, {}, c.key);
    keldra::VolumeEnvelope envelope(1000);
    RegionEx::start_volume_envelope(envelope, note.pair, c.key, 127);
    const auto before = static_cast<std::size_t>(std::floor((0.001953125 + c.hold_seconds) * 1000));
    envelope.process(before);
    EXPECT_EQ(envelope.stage(), EnvelopeStage::hold) << c.key;
    envelope.process(1);
    EXPECT_EQ(envelope.stage(), EnvelopeStage::decay) << c.key;
  }
}

TEST(RegionEx, VelocityShortensTheModulationAttack) {
  // A 1 s attack (0 time cents): velocity 1 keeps it at 144/144 s, velocity 127 cuts it to 1/8 s.
  struct Case {
    int velocity;
    double attack_seconds;
  };
  for (const auto& c : {Case{1, 1.0}, Case{127, 0.125}, Case{73, 0.5}}) {
    Note note({{26, 0}}, {}, 60, c.velocity);
    keldra::ModulationEnvelope envelope(1000);
    RegionEx::start_modulation_envelope(envelope, note.pair, 60, c.velocity);
    // Half way through the attack after the default delay of about 1 ms.
    envelope.process(static_cast<std::size_t>(std::lround(0.0009765625 * 1000 + c.attack_seconds * 500)));
    EXPECT_NEAR(envelope.value(), 0.5, 0.01) << c.velocity;
  }
}

TEST(RegionEx, LfosStartFromTheirDelayAndFrequencyGenerators) {
  // 0 absolute cents is 8.176 Hz; a frequency at or below 0.001 Hz leaves the LFO off.
  EXPECT_FLOAT_EQ(keldra::cents_to_hertz(0), 8.176f);
  EXPECT_NEAR(keldra::cents_to_hertz(1200), 16.352f, 1e-4);
  Note on({{24, 0}, {23, 0}, {22, -12000}});
  keldra::Lfo vibrato(1000, 1), modulation(1000, 1);
  RegionEx::start_vibrato(vibrato, on.pair);
  RegionEx::start_modulation(modulation, on.pair);
  EXPECT_TRUE(vibrato.active());
  EXPECT_TRUE(modulation.active());  // 8.176 x 2^-10 Hz is still above 0.001 Hz
  Note off({{22, -32768}});
  RegionEx::start_modulation(modulation, off.pair);
  EXPECT_FALSE(modulation.active());
  // The vibrato waits out its 1 s delay (0 time cents).
  for (int ms = 0; ms < 999; ++ms) vibrato.process_rt();
  EXPECT_EQ(vibrato.value(), 0.0f);
  for (int ms = 0; ms < 20; ++ms) vibrato.process_rt();
  EXPECT_GT(vibrato.value(), 0.0f);
}

TEST(RegionEx, OscillatorTakesLoopModeRootKeyTuneAndOffsets) {
  struct Case {
    const char* name;
    Generators generators;
    LoopMode mode;
    std::int32_t root_key;
    float tune, pitch_scale;
  };
  const Case cases[] = {
      {"sampleModes 0", {{54, 0}}, LoopMode::none, 60, 0, 1},
      {"sampleModes 1", {{54, 1}}, LoopMode::continuous, 60, 0, 1},
      {"sampleModes 2", {{54, 2}}, LoopMode::none, 60, 0, 1},
      {"sampleModes 3", {{54, 3}}, LoopMode::until_release, 60, 0, 1},
      {"root key", {{58, 72}}, LoopMode::continuous, 72, 0, 1},
      {"tune", {{51, -2}, {52, 50}}, LoopMode::continuous, 60, -1.5f, 1},
      {"scale tuning", {{56, 50}}, LoopMode::continuous, 60, 0, 0.5f},
  };
  for (const auto& c : cases) {
    Note note(c.generators);
    const auto start = RegionEx::oscillator_start(note.pair);
    EXPECT_EQ(start.loop_mode, c.mode) << c.name;
    EXPECT_EQ(start.root_key, c.root_key) << c.name;
    EXPECT_FLOAT_EQ(start.tune, c.tune) << c.name;
    EXPECT_FLOAT_EQ(start.pitch_scale, c.pitch_scale) << c.name;
    EXPECT_EQ(start.sample_rate, 48000) << c.name;
  }

  // The sample lies at 0 to 100, its loop at 20 to 80; the offsets move each point.
  Note moved({{0, 3}, {1, -5}, {2, 7}, {3, -9}});
  const auto start = RegionEx::oscillator_start(moved.pair);
  EXPECT_EQ(start.start, 3);
  EXPECT_EQ(start.end, 95);
  EXPECT_EQ(start.loop_start, 27);
  EXPECT_EQ(start.loop_end, 71);
}

TEST(RegionEx, PitchCorrectionAndPresetTuningAddUp) {
  auto bank = square_bank({{52, 10}}, {{51, 1}, {52, 5}});
  bank.samples[0].correction = -30;
  const auto font = keldra_test::load(bank);
  const RegionPair pair(font->presets()[0].regions[0], font->instruments()[0].regions[0], 60, 127);
  // 1 semitone + (10 + 5 - 30) cents.
  EXPECT_FLOAT_EQ(RegionEx::oscillator_start(pair).tune, 1.0f - 0.15f);
}
