/*
 * Drives a Synth through its entry points, note calls, raw MIDI bytes and Command values, and
 * checks the results in its voice slots and rendered samples. Note and pedal calls change the
 * voices at once, while pitch, envelope and filter glide move on only during render, so many tests
 * render a frame or more between a call and its check. Slot numbers and ages matter throughout:
 * free slots fill from the lowest, and age counts the notes started, which decides what is stolen
 * when all 48 are busy. The last tests render timed notes in one call and compare the voices with
 * a second synth that is rendered in pieces between the same notes.
 */
#include "synth/synth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <span>
#include <vector>

#include "synth/presets.hpp"
#include "support/alloc_guard.hpp"

namespace synth = native_engine::synth;
namespace presets = native_engine::presets;
using synth::Command;
using synth::Synth;
using synth::VoiceStage;

namespace {

// Returns handle_midi's answer, which is true just when the message started a note. The vector
// allocates, so this helper can't be used under an AllocGuard.
bool midi(Synth& s, std::initializer_list<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> message(bytes);
  return s.handle_midi(message);
}

// Fills all 48 voices with notes 20..67 (slot i plays note 20 + i, age i + 1).
void fill_voices(Synth& s) {
  for (std::uint8_t i = 0; i < Synth::voice_count; ++i) s.note_on(static_cast<std::uint8_t>(20 + i), 100);
}

// Samples are interleaved, frames * channels in all. The fill of 123 lies outside the output range
// of -1 to 1, so a sample that render left unwritten would stand out.
std::vector<float> render(Synth& s, std::size_t frames, std::size_t channels = 2) {
  std::vector<float> out(frames * channels, 123.0f);
  s.render(out, channels);
  return out;
}

// The lookup result is dereferenced unchecked, so the name must be one in the preset table.
std::size_t preset(const char* name) { return *presets::preset_index(name); }

}  // namespace

TEST(Synth, StartsIdleAtItsDefaults) {
  const Synth s;
  EXPECT_EQ(s.sample_rate(), 48000.0f);
  EXPECT_EQ(s.volume(), 0.8f);
  EXPECT_EQ(s.preset(), 0u);
  EXPECT_EQ(s.active_voices(), 0u);
  EXPECT_EQ(Synth(44100.0f).sample_rate(), 44100.0f);
}

TEST(Synth, FillsFreeVoicesInSlotOrder) {
  Synth s;
  s.note_on(60, 100);
  s.note_on(60, 90);  // the same note again takes a new voice while free ones remain
  s.note_on(64, 80);
  EXPECT_EQ(s.active_voices(), 3u);
  EXPECT_EQ(s.voices()[0].note, 60);
  EXPECT_EQ(s.voices()[1].note, 60);
  EXPECT_EQ(s.voices()[2].note, 64);
  // Ages start at 1 and go up by one for each note started, so the third note has 3.
  EXPECT_EQ(s.voices()[2].age, 3u);
  EXPECT_EQ(s.voices()[2].stage, VoiceStage::Attack);
}

TEST(Synth, StealsForThe49thNoteInItsOrder) {
  struct Case {
    const char* what;
    void (*prepare)(Synth&);
    std::uint8_t note;
    // Slot expected to be taken. As slot i plays note 20 + i, note 50 sits in slot 30. Note 100 is
    // outside the filled range, so cases using it never match on pitch.
    std::size_t stolen;
  };
  const Case cases[] = {
      {"a voice on the same note, even one releasing while older ones release",
       [](Synth& s) {
         // Slot 1 is releasing and older than slot 30, yet note 50 must still take slot 30: the
         // pitch match comes before both stage and age.
         s.note_off(21);
         s.note_off(50);
       },
       50, 30},
      {"a voice on the same note, even one sounding", [](Synth&) {}, 45, 25},
      {"else the oldest releasing voice",
       [](Synth& s) {
         // Slot 9 is released before slot 5, but slot 5 is expected: the age of the note decides,
         // not the moment of its release.
         s.note_off(29);
         s.note_off(25);
       },
       100, 5},
      {"a releasing voice before an older held one",
       [](Synth& s) {
         // These two note-offs must come before the pedal goes down, or slots 3 and 2 would be
         // held instead of releasing.
         s.note_off(23);
         s.note_off(22);
         midi(s, {0xB0, 64, 127});
         s.note_off(21);  // held, and older than both releasing voices
       },
       100, 2},
      {"else the oldest held voice",
       [](Synth& s) {
         // With the pedal down first, both note-offs only mark slots 20 and 13 as held. Slot 13 is
         // the older of the two and goes before slot 0, which is older still but has its key down.
         midi(s, {0xB0, 64, 127});
         s.note_off(40);
         s.note_off(33);
       },
       100, 13},
      {"else the oldest voice", [](Synth&) {}, 100, 0},
  };
  for (const Case& c : cases) {
    Synth s;
    fill_voices(s);
    c.prepare(s);
    const auto before = s.voices();
    // A copy of its own keeps the ages from before the steal, whatever the next note does to the
    // synth.
    std::vector<synth::SynthVoice> others(before.begin(), before.end());
    s.note_on(c.note, 64);
    EXPECT_EQ(s.active_voices(), 48u) << c.what;
    const synth::SynthVoice voice = s.voices()[c.stolen];
    EXPECT_EQ(voice.note, c.note) << c.what;
    // The fill used ages 1 to 48, so the next note gets 49.
    EXPECT_EQ(voice.age, 49u) << c.what;
    EXPECT_EQ(voice.stage, VoiceStage::Attack) << c.what;
    // A stolen voice starts again from silence and drops its held mark; the case that steals held
    // slot 13 depends on the latter.
    EXPECT_EQ(voice.level, 0.0f) << c.what;
    EXPECT_FALSE(voice.held) << c.what;
    for (std::size_t i = 0; i < Synth::voice_count; ++i) {
      if (i != c.stolen) {
        EXPECT_EQ(s.voices()[i].age, others[i].age) << c.what << ", slot " << i;
      }
    }
  }
}

TEST(Synth, StealingGoesOnOldestFirst) {
  Synth s;
  fill_voices(s);
  // The first steal gives slot 0 age 49, which leaves slot 1 with age 2 as the oldest, then slot 2
  // with age 3. A steal that kept the old age would hit slot 0 three times.
  s.note_on(100, 64);
  s.note_on(101, 64);
  s.note_on(102, 64);
  EXPECT_EQ(s.voices()[0].note, 100);
  EXPECT_EQ(s.voices()[1].note, 101);
  EXPECT_EQ(s.voices()[2].note, 102);
}

TEST(Synth, SustainPedalHoldsReleasedKeysUntilItLifts) {
  Synth s;
  s.note_on(60, 100);
  s.note_on(62, 100);
  s.note_on(64, 100);
  s.note_off(64);  // released before the pedal: stays in release, never held
  // 64 is the lowest value that counts as down. The answer is false because no note starts.
  EXPECT_FALSE(midi(s, {0xB3, 64, 64}));
  EXPECT_TRUE(s.sustain_pedal());
  s.note_off(60);
  EXPECT_TRUE(s.voices()[0].held);
  EXPECT_EQ(s.voices()[0].stage, VoiceStage::Attack);  // the stage is unchanged
  EXPECT_FALSE(s.voices()[1].held);
  EXPECT_FALSE(s.voices()[2].held);

  // The pedal went down on another channel (0xB3) and is lifted here on 0xB0: all channels share
  // one pedal.
  midi(s, {0xB0, 64, 63});  // 63 and below is up
  EXPECT_FALSE(s.sustain_pedal());
  EXPECT_FALSE(s.voices()[0].held);
  EXPECT_EQ(s.voices()[0].stage, VoiceStage::Release);
  EXPECT_EQ(s.voices()[1].stage, VoiceStage::Attack);  // still down: untouched by the pedal
  EXPECT_EQ(s.voices()[2].stage, VoiceStage::Release);
}

TEST(Synth, NoteOffReleasesEveryVoiceOfTheNote) {
  Synth s;
  s.note_on(60, 100);
  s.note_on(60, 100);
  s.note_on(61, 100);
  s.note_off(60);
  EXPECT_EQ(s.voices()[0].stage, VoiceStage::Release);
  EXPECT_EQ(s.voices()[1].stage, VoiceStage::Release);
  EXPECT_EQ(s.voices()[2].stage, VoiceStage::Attack);
}

TEST(Synth, ReadsMidiMessages) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool started;
    // Nothing is rendered before the count, so a voice in release still counts as 1. The two "off"
    // controllers bring it to 0 at once, with no release.
    std::size_t voices;  // after one note 60 was started
  };
  const Case cases[] = {
      {"note-on, any channel", {0x9F, 64, 1}, true, 2},
      {"note-on velocity 0 is a note-off", {0x90, 60, 0}, false, 1},
      {"a two-byte note-on has velocity 0", {0x90, 60}, false, 1},
      {"too short", {0x90}, false, 1},
      {"empty", {}, false, 1},
      {"aftertouch", {0xA0, 60, 100}, false, 1},
      {"program change", {0xC0, 5}, false, 1},
      {"channel pressure", {0xD0, 5}, false, 1},
      {"system", {0xF0, 0x90, 60}, false, 1},
      {"running status data", {0x40, 60, 100}, false, 1},
      {"another controller", {0xB0, 7, 100}, false, 1},
      {"all sound off", {0xB0, 120, 0}, false, 0},
      {"all notes off", {0xB5, 123, 0}, false, 0},
  };
  for (const Case& c : cases) {
    Synth s;
    s.note_on(60, 100);
    EXPECT_EQ(s.handle_midi(c.bytes), c.started) << c.what;
    EXPECT_EQ(s.active_voices(), c.voices) << c.what;
  }
  // The table can't tell a note-off from an ignored message, since both leave one active voice.
  // The stage shows the difference.
  Synth s;
  s.note_on(60, 100);
  midi(s, {0x80, 60, 64});
  EXPECT_EQ(s.voices()[0].stage, VoiceStage::Release) << "note-off";
  s.note_on(61, 100);
  midi(s, {0x90, 61, 0});
  EXPECT_EQ(s.voices()[1].stage, VoiceStage::Release) << "note-on velocity 0";
}

TEST(Synth, PitchBendSpansTwoSemitonesAtTheNextRender) {
  // The two data bytes form low + 128 * high, with 8192 as the centre. {0, 96} gives 12288, which
  // is 4096 above it, half of the upward range and so 100 cents. A missing high byte counts as 0,
  // the full bend down.
  const std::pair<std::vector<std::uint8_t>, float> cases[] = {
      {{0xE0, 0, 64}, 0.0f},
      {{0xE0, 0, 0}, -200.0f},
      {{0xE0, 0}, -200.0f},
      {{0xE7, 127, 127}, 8191.0f / 8192.0f * 200.0f},
      {{0xE0, 0, 96}, 100.0f},
  };
  for (const auto& [bytes, cents] : cases) {
    Synth s;
    s.note_on(69, 100);
    // Increments are set during render, so one frame is needed before there is a value to compare
    // with.
    render(s, 1);
    const float before = s.voices()[0].increments[0];
    EXPECT_FALSE(s.handle_midi(bytes));
    EXPECT_FLOAT_EQ(s.bend_cents(), cents);
    EXPECT_EQ(s.voices()[0].increments[0], before) << "not before the next render";
    render(s, 1);
    // An increment is cycles per sample: 440 / 48000 is about 0.009167 unbent, and 100 cents up
    // makes it about 0.009712.
    EXPECT_NEAR(s.voices()[0].increments[0], 440.0 * std::pow(2.0, cents / 1200.0) / 48000.0, 1e-7) << cents;
  }
}

TEST(Synth, IncrementsFollowTheOscillatorsAndStopAt049) {
  Synth s;
  s.apply(Command{Command::SetPreset{preset("bell")}});
  s.note_on(57, 100);   // 220 Hz
  // Note 127 is about 12544 Hz, or 0.261 cycles per sample. Times the third oscillator's ratio of
  // 5.4 that would be 1.41, so the cap applies.
  s.note_on(127, 100);  // high enough that the upper partials pass 0.49 cycles per sample
  render(s, 1);
  const double f = 220.0 / 48000.0;
  EXPECT_NEAR(s.voices()[0].increments[0], f, 1e-7);
  EXPECT_NEAR(s.voices()[0].increments[1], 3.5 * f, 1e-7);
  EXPECT_NEAR(s.voices()[0].increments[2], 5.4 * f, 1e-7);
  EXPECT_EQ(s.voices()[1].increments[2], 0.49f);

  Synth pad;
  pad.apply(Command{Command::SetPreset{preset("pad")}});
  pad.note_on(69, 100);
  render(pad, 1);
  // The pad's first two oscillators are detuned by 9 cents down and up, and 1200 cents make an
  // octave.
  EXPECT_NEAR(pad.voices()[0].increments[0], 440.0 * std::pow(2.0, -9.0 / 1200) / 48000.0, 1e-7);
  EXPECT_NEAR(pad.voices()[0].increments[1], 440.0 * std::pow(2.0, 9.0 / 1200) / 48000.0, 1e-7);
}

TEST(Synth, PresetChangesResetAtOnceAndIgnoreUnknownRows) {
  Synth s;
  s.note_on(60, 100);
  midi(s, {0xB0, 64, 127});
  // Pedal, bend and a sounding note are all set first, so that the valid change below has
  // something to clear.
  midi(s, {0xE0, 0, 0});
  // The six rows are 0 to 5, so 6 is the first index past the table. The whole command is dropped,
  // with no partial reset.
  s.apply(Command{Command::SetPreset{6}});
  EXPECT_EQ(s.preset(), 0u);
  EXPECT_EQ(s.active_voices(), 1u);
  EXPECT_TRUE(s.sustain_pedal());

  s.apply(Command{Command::SetPreset{preset("lead")}});
  EXPECT_EQ(s.preset(), 3u);
  EXPECT_EQ(s.active_voices(), 0u);
  EXPECT_FALSE(s.sustain_pedal());
  EXPECT_EQ(s.bend_cents(), 0.0f);
  for (float v : render(s, 64)) EXPECT_EQ(v, 0.0f);
  for (const char* name : {"keys", "pad", "bass", "lead", "pluck", "bell"}) {
    s.apply(Command{Command::SetPreset{preset(name)}});
    EXPECT_EQ(presets::table[s.preset()].name, name);
  }
}

TEST(Synth, AppliesItsShareOfCommands) {
  Synth s;
  s.apply(Command{Command::NoteOn{60, 0}});  // a silent voice, not a note-off
  EXPECT_EQ(s.active_voices(), 1u);
  EXPECT_EQ(s.voices()[0].velocity_gain, 0.0f);
  for (float v : render(s, 256)) EXPECT_EQ(v, 0.0f);
  // Velocity is limited before the gain is worked out, so 200 can't make a voice louder than full.
  s.apply(Command{Command::NoteOn{62, 200}});
  EXPECT_EQ(s.voices()[1].velocity_gain, 1.0f) << "a velocity above 127 counts as 127";
  s.apply(Command{Command::NoteOff{62}});
  EXPECT_EQ(s.voices()[1].stage, VoiceStage::Release);

  // NaN becomes 0 rather than reaching the samples. The 0.3 comes last so that the final check can
  // show that neither the master volume nor AllNotesOff touches this volume.
  const std::pair<float, float> volumes[] = {{1.5f, 1.0f}, {std::nanf(""), 0.0f}, {-1.0f, 0.0f}, {0.3f, 0.3f}};
  for (const auto& [sent, kept] : volumes) {
    s.apply(Command{Command::SetVolume{sent}});
    EXPECT_EQ(s.volume(), kept) << sent;
  }

  s.apply(Command{Command::Play{1.0}});
  s.apply(Command{Command::SetMasterVolume{0.0f}});
  // Note 62 was released above but not rendered since, so it still counts.
  EXPECT_EQ(s.active_voices(), 2u) << "other kinds are not the synth's";
  s.apply(Command{Command::AllNotesOff{}});
  EXPECT_EQ(s.active_voices(), 0u);
  EXPECT_EQ(s.volume(), 0.3f);
}

TEST(Synth, SampleRateChangeResets) {
  Synth s;
  s.apply(Command{Command::SetPreset{2}});
  s.note_on(60, 100);
  // Increments and envelope steps depend on the sample rate, so voices begun at the old rate are
  // dropped, while the chosen preset stays.
  s.set_sample_rate(44100.0f);
  EXPECT_EQ(s.sample_rate(), 44100.0f);
  EXPECT_EQ(s.active_voices(), 0u);
  EXPECT_EQ(s.preset(), 2u);
}

TEST(Synth, VoiceLivesThroughAttackDecayAndRelease) {
  Synth s;  // keys: attack 4 ms, sustain 0.25, release 0.25 s
  s.note_on(60, 127);
  // 4 ms at 48000 Hz is 192 frames. 191 stops one short of the peak, and the next two pass it with
  // one frame to spare for rounding.
  render(s, 191);
  EXPECT_EQ(s.voices()[0].stage, VoiceStage::Attack);
  render(s, 2);
  EXPECT_EQ(s.voices()[0].stage, VoiceStage::Decay);
  render(s, 48000 * 2);
  EXPECT_NEAR(s.voices()[0].level, 0.25f, 1e-3) << "decays to the sustain level";
  s.note_off(60);
  // The release falls by a factor of e every quarter of its time, here 3000 frames. After 12000
  // frames the level is about 0.25 * e^-4 = 0.0046, well above 0.0001; it gets there after some
  // 23500 frames, within the next render.
  render(s, 48000 / 4);
  EXPECT_EQ(s.active_voices(), 1u);
  render(s, 48000 / 2);
  EXPECT_EQ(s.active_voices(), 0u) << "free once the level falls under 0.0001";

  Synth pluck;  // sustain 0: a held key keeps its silent voice until its note-off
  pluck.apply(Command{Command::SetPreset{preset("pluck")}});
  pluck.note_on(60, 100);
  render(pluck, 48000 * 3);
  EXPECT_EQ(pluck.active_voices(), 1u);
  // The level is already far below 0.0001, but that limit frees a voice only in release, so the
  // held key keeps its slot.
  EXPECT_LT(pluck.voices()[0].level, 1e-6f);
  pluck.note_off(60);
  render(pluck, 48000);
  EXPECT_EQ(pluck.active_voices(), 0u);
}

TEST(Synth, FilterGlidesFromItsStartToTheVelocityCutoff) {
  Synth s;
  s.apply(Command{Command::SetPreset{preset("pluck")}});  // cutoff 1200, ratio 6
  s.note_on(60, 127);
  // Full velocity scales the preset's cutoff by 1.2 and velocity 0 by 0.6. Here that is 1440 Hz,
  // with the glide starting at 6 * 1440 = 8640 Hz. Both are set by note_on, before any render.
  const float target = (0.6f + 0.6f) * 1200.0f;
  EXPECT_FLOAT_EQ(s.voices()[0].target_cutoff, target);
  EXPECT_FLOAT_EQ(s.voices()[0].cutoff, 6.0f * target);
  s.note_on(61, 0);
  EXPECT_FLOAT_EQ(s.voices()[1].target_cutoff, 0.6f * 1200.0f);
  render(s, 48000);
  EXPECT_NEAR(s.voices()[0].cutoff, target, 1.0f);

  Synth bell;  // 9000 Hz at full velocity would be 10800; the start is capped at 18000
  bell.apply(Command{Command::SetPreset{preset("bell")}});
  bell.note_on(60, 127);
  EXPECT_FLOAT_EQ(bell.voices()[0].target_cutoff, 10800.0f);
  Synth bass;
  bass.apply(Command{Command::SetPreset{preset("bass")}});
  bass.note_on(40, 127);
  EXPECT_FLOAT_EQ(bass.voices()[0].cutoff, 3.0f * 840.0f);
}

TEST(Synth, OutputStaysInRangeAndEqualOnEveryChannel) {
  for (std::size_t p = 0; p < presets::preset_count; ++p) {
    Synth s;
    s.apply(Command{Command::SetPreset{p}});
    s.apply(Command{Command::SetVolume{1.0f}});
    // Only four pitches, 30 to 33, with twelve voices each and all started together, so that the
    // sum is loud enough to need the clamp.
    for (std::uint8_t i = 0; i < Synth::voice_count; ++i) s.note_on(static_cast<std::uint8_t>(30 + i % 4), 127);
    std::vector<float> out(3 * 4801 + 2, 123.0f);  // three channels and a last partial frame
    {
      // The guard covers the render alone, as the checks after it may allocate.
      test_support::AllocGuard no_allocation;
      s.render(out, 3);
    }
    float peak = 0;
    // The last frame has two of its three samples, so the loop takes it in and the inner loop
    // stops at the end of the buffer.
    for (std::size_t frame = 0; frame * 3 < out.size(); ++frame) {
      const float value = out[frame * 3];
      ASSERT_GE(value, -1.0f);
      ASSERT_LE(value, 1.0f);
      peak = std::max(peak, std::fabs(value));
      for (std::size_t c = 1; c < 3 && frame * 3 + c < out.size(); ++c) ASSERT_EQ(out[frame * 3 + c], value);
    }
    EXPECT_EQ(peak, 1.0f) << presets::table[p].name << ": 48 loud voices reach the clamp";
  }
  Synth mono;
  mono.note_on(60, 100);
  std::vector<float> out(100, 123.0f);
  mono.render(out, 0);  // counts as one channel: every sample is a frame
  EXPECT_NE(out[99], 123.0f);
  mono.render({}, 2);
}

TEST(Synth, PlaysTheNotesPitch) {
  // A single keys note at A4: far more energy at 440 Hz than a little beside it.
  Synth s;
  s.note_on(69, 100);
  const auto out = render(s, 48000, 1);
  // Squared strength of a single frequency, found by correlating the output with a cosine and a
  // sine. The first 4800 samples, 0.1 s, are left out to skip the onset. 415 and 466 Hz are about
  // a semitone to either side.
  auto energy = [&](double f) {
    double re = 0, im = 0;
    for (std::size_t n = 4800; n < out.size(); ++n) {
      re += out[n] * std::cos(2 * std::numbers::pi * f * n / 48000.0);
      im += out[n] * std::sin(2 * std::numbers::pi * f * n / 48000.0);
    }
    return re * re + im * im;
  };
  EXPECT_GT(energy(440), 100 * energy(415));
  EXPECT_GT(energy(440), 100 * energy(466));
}

TEST(Synth, RealTimeCallsNeverAllocate) {
  Synth s;
  std::vector<float> out(2 * 4096);
  // Plain arrays instead of the midi helper, whose vector would allocate while the guard is alive.
  const std::uint8_t on[] = {0x90, 60, 100}, pedal[] = {0xB0, 64, 127}, bend[] = {0xE0, 0, 80};
  test_support::AllocGuard no_allocation;
  s.handle_midi(on);
  s.handle_midi(pedal);
  s.handle_midi(bend);
  s.apply(Command{Command::NoteOn{64, 90}});
  s.apply(Command{Command::SetPreset{4}});
  // The preset change has just cleared the voices, so without this note the render would have
  // nothing to play.
  s.note_on(70, 20);
  s.render(out, 2);
  s.render(std::span<float>(out).first(0), 2);
  s.set_sample_rate(96000.0f);
}

namespace {

// The same synth as a reference renders the run piece by piece with note_on / note_off between.
std::vector<float> render_in_pieces(Synth& s, std::size_t frames, std::span<const Synth::TimedNote> notes) {
  std::vector<float> out(frames);
  std::size_t at = 0;
  for (const Synth::TimedNote& note : notes) {
    // Keeps each note between the current position and the end of the run. In a run of 64, frame 4
    // after one at 10 becomes 10, and frame 80 becomes 64. Two notes on one frame give an empty
    // piece, which render accepts.
    const std::size_t frame = std::min(std::max<std::size_t>(note.frame, at), frames);
    s.render(std::span(out).subspan(at, frame - at), 1);
    at = frame;
    // In a TimedNote velocity 0 means note-off, unlike in the NoteOn command, where it starts a
    // silent voice.
    if (note.velocity > 0) s.note_on(note.pitch, note.velocity);
    else s.note_off(note.pitch);
  }
  s.render(std::span(out).subspan(at), 1);
  return out;
}

// Compares exactly, without tolerance: a note placed one frame off would show in the phases, the
// level or the countdown, even where the samples barely differ.
void expect_same_voices(const Synth& got, const Synth& expected, const char* what) {
  const auto a = got.voices(), b = expected.voices();
  for (std::size_t i = 0; i < Synth::voice_count; ++i) {
    SCOPED_TRACE(testing::Message() << what << ", slot " << i);
    EXPECT_EQ(a[i].active, b[i].active);
    if (!b[i].active) continue;  // a free slot's leftovers are never heard
    EXPECT_EQ(a[i].note, b[i].note);
    EXPECT_EQ(a[i].age, b[i].age);
    EXPECT_EQ(a[i].stage, b[i].stage);
    EXPECT_EQ(a[i].level, b[i].level);
    EXPECT_EQ(a[i].cutoff, b[i].cutoff);
    EXPECT_EQ(a[i].target_cutoff, b[i].target_cutoff);
    EXPECT_EQ(a[i].velocity_gain, b[i].velocity_gain);
    EXPECT_EQ(a[i].phases, b[i].phases);
    EXPECT_EQ(a[i].increments, b[i].increments);
    // Filter coefficients are renewed every 16 samples. Equal coefficients could hide a shifted
    // schedule; the countdown can't.
    EXPECT_EQ(a[i].retune_countdown, b[i].retune_countdown);
    EXPECT_EQ(a[i].b0, b[i].b0);
    EXPECT_EQ(a[i].a2, b[i].a2);
    EXPECT_EQ(a[i].z1, b[i].z1);
    EXPECT_EQ(a[i].z2, b[i].z2);
  }
}

}  // namespace

// Notes at their frames in one call give the very voices of rendering in pieces between the notes:
// dense notes that steal, short ones that begin and end in one call, a note-off on the frame of its
// note-on, two note-ons of one pitch on a frame, voices that fall silent mid-run as later notes
// look for a free slot, and runs longer than one chunk. Only the order in which the banks' shares add differs.
TEST(Synth, NotesAtTheirFramesSoundAsBetweenPieces) {
  std::vector<Synth::TimedNote> notes;
  std::uint32_t frame = 0;
  for (std::uint32_t i = 0; i < 150; ++i, ++frame) {  // held notes on every frame: all 48 sound, and steal
    // Ten pitches from 40 to 85. The first 48 notes fill the slots, and from frame 48 on each note
    // finds its own pitch sounding and steals it.
    const auto pitch = static_cast<std::uint8_t>(40 + (i * 5) % 50);
    notes.push_back({frame, pitch, static_cast<std::uint8_t>(30 + i % 90)});
    // As i equals the frame here, the note-offs fall on every second frame from 700 to 998, among
    // the notes of the next loop.
    notes.push_back({frame + 700 + i % 300, pitch, 0});
  }
  for (std::uint32_t i = 0; frame < 3000; ++i) {
    // 7 and 61 share no factor, so the pitches run through all 61 values from 30 to 90 before
    // repeating.
    const auto pitch = static_cast<std::uint8_t>(30 + (i * 7) % 61);
    notes.push_back({frame, pitch, static_cast<std::uint8_t>(20 + i % 100)});
    if (i % 5 == 0) notes.push_back({frame, pitch, 0});                       // ends where it begins
    if (i % 7 == 0) notes.push_back({frame, pitch, 90});                      // struck twice on a frame
    if (i % 3 == 0) notes.push_back({frame + 1 + i % 40, pitch, 0});          // short
    if (i % 11 == 0) notes.push_back({frame + 900, pitch, 0});                // long
    frame += 1 + i % 3;
  }
  for (std::uint32_t i = 0; frame < 11500; ++i) {  // sparse short notes: voices fall silent between them
    const auto pitch = static_cast<std::uint8_t>(50 + (i * 3) % 30);
    notes.push_back({frame, pitch, 100});
    // Note length and the step to the next note grow by the same i % 100, so there are always 130
    // frames between a note-off and the next note.
    notes.push_back({frame + 20 + i % 100, pitch, 0});
    frame += 150 + i % 100;
  }
  // The sort must be stable: a note that ends where it begins relies on its note-on staying ahead
  // of its note-off on the same frame.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Synth::TimedNote& a, const Synth::TimedNote& b) { return a.frame < b.frame; });
  for (std::size_t p = 0; p < presets::preset_count; ++p) {
    SCOPED_TRACE(presets::table[p].name);
    // Both synths live through all eight runs, so held notes, phases and filter state carry over
    // from one run to the next.
    Synth at_frames(48000.0f), in_pieces(48000.0f);
    for (Synth* s : {&at_frames, &in_pieces}) {
      s->apply(Command{Command::SetPreset{p}});
      s->apply(Command{Command::SetVolume{1.0f}});
    }
    constexpr std::size_t run = 1500;  // three chunks
    // Eight runs cover 12000 frames. The last note starts before 11500 and ends within 119 frames,
    // so none is left out.
    for (std::size_t first = 0; first < 8 * run; first += run) {
      std::vector<Synth::TimedNote> these;
      for (const Synth::TimedNote& note : notes)
        if (note.frame >= first && note.frame < first + run)
          these.push_back({static_cast<std::uint32_t>(note.frame - first), note.pitch, note.velocity});
      std::vector<float> got(run);
      {
        test_support::AllocGuard no_allocation;
        at_frames.render(got, 1, these);
      }
      const std::vector<float> expected = render_in_pieces(in_pieces, run, these);
      float worst = 0.0f;
      for (std::size_t i = 0; i < run; ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
      // The samples get a small tolerance because the order of adding differs; the voices compared
      // next must match exactly.
      EXPECT_LE(worst, 1e-6f) << "run from " << first;
      expect_same_voices(at_frames, in_pieces, "after the run");
    }
  }
}

// A note past the run sounds from the next one; a frame before the one ahead counts as that one.
TEST(Synth, NotesPastTheRunOrOutOfOrderKeepTheirPlace) {
  Synth at_frames, in_pieces;
  const Synth::TimedNote notes[] = {{10, 60, 100}, {4, 62, 100}, {64, 64, 100}, {80, 60, 0}};
  // 64 frames of stereo: note frames are measured against frames, not against the 128 samples.
  std::vector<float> out(2 * 64);
  at_frames.render(out, 2, notes);
  // What the unsorted list must amount to: 4 moves up to 10, and both 64 and 80 land at the end of
  // the run, where they change the voices but no sample of this call.
  const Synth::TimedNote ordered[] = {{10, 60, 100}, {10, 62, 100}, {64, 64, 100}, {64, 60, 0}};
  render_in_pieces(in_pieces, 64, ordered);
  expect_same_voices(at_frames, in_pieces, "past the run");
  // Note 60 was released at the very end, with no frame rendered after it, so it still counts.
  EXPECT_EQ(at_frames.active_voices(), 3u);
  EXPECT_EQ(at_frames.voices()[0].stage, VoiceStage::Release);
}

// A decayed pluck falls silent at its note-off; a note later in the same run takes its slot, the
// first free one, as it would between pieces.
TEST(Synth, ASlotThatFallsFreeMidRunTakesTheNextNote) {
  Synth at_frames, in_pieces;
  for (Synth* s : {&at_frames, &in_pieces}) {
    s->apply(Command{Command::SetPreset{preset("pluck")}});  // sustain 0
    s->note_on(60, 100);
    s->note_on(62, 100);
    // 1.2 seconds let both plucks decay so far that a release ends on its first sample.
    render(*s, 48000 + 9600);
  }
  // Slot 0 is freed at frame 10 and must be seen as free by frame 20 of the same call, while slot
  // 1 still holds note 62.
  const Synth::TimedNote notes[] = {{10, 60, 0}, {20, 64, 100}};
  std::vector<float> out(128);
  at_frames.render(out, 1, notes);
  render_in_pieces(in_pieces, 128, notes);
  // Makes sure that the case is really met: had slot 0 still been sounding, note 64 would have
  // gone to slot 2 in both synths and the comparison would prove nothing.
  EXPECT_EQ(in_pieces.voices()[0].note, 64) << "the reference reuses the slot";
  expect_same_voices(at_frames, in_pieces, "a slot freed mid-run");
}
