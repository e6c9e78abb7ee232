/*
 * Drives whole synthesizers through notes and MIDI messages, then checks the list of active
 * voices, the channel state or the rendered samples. The banks are models built in memory, changed
 * per test and loaded by make(), except in two tests that read an installed General MIDI bank.
 * Sound is rendered in blocks of 64 frames, so several tests render first to let a voice age or to
 * let ended voices leave the list. Many of the note, message and render calls run inside an
 * AllocGuard scope, with the buffers allocated outside it.
 */
#include "synthesizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "synth_bank.hpp"
#include "support/alloc_guard.hpp"

using keldra::NoteOffMode;
using keldra::Synthesizer;
using keldra::SynthesizerSettings;
using keldra::VoiceState;
using Bank = bank_builder::BankModel;
using keldra_test::instrument_zone;
using keldra_test::preset_zone;
using keldra_test::square_bank;

namespace {

// Eight voices is the smallest polyphony the settings accept, so a test on this setup must keep
// its notes few or voices get stolen.
constexpr SynthesizerSettings dry{.sample_rate = 48000, .block_size = 64, .maximum_polyphony = 8,
                                  .enable_reverb_and_chorus = false};
constexpr SynthesizerSettings wet{.sample_rate = 48000, .block_size = 64, .maximum_polyphony = 128,
                                  .enable_reverb_and_chorus = true};

// Throws when creation fails, so a test with bad settings fails with the error's text instead of
// dereferencing an empty result.
std::unique_ptr<Synthesizer> make(const Bank& bank, const SynthesizerSettings& settings = dry) {
  auto synthesizer = Synthesizer::create(keldra_test::load(bank), settings);
  if (!synthesizer) throw std::runtime_error(synthesizer.error().text());
  return std::move(*synthesizer);
}

void render(Synthesizer& synthesizer, std::size_t frames, std::vector<float>* left = nullptr,
            std::vector<float>* right = nullptr) {
  // The buffers are allocated before the guard's scope opens and moved out after it closes, so
  // only render() itself runs under the guard.
  std::vector<float> l(frames), r(frames);
  {
    test_support::AllocGuard guard;
    synthesizer.render(l, r);
  }
  if (left) *left = std::move(l);
  if (right) *right = std::move(r);
}

// Presets told apart by their attenuation: preset n attenuates by 5 n dB (counted at 0.4).
struct Tagged {
  std::uint16_t bank, patch;
};
// Gives preset n of the list an attenuation of 50 n tenths of a dB, so the list position can be
// read back from a voice's gain. The model takes the patch before the bank, the reverse of Tagged.
Bank tagged_bank(std::initializer_list<Tagged> presets) {
  Bank bank = square_bank();
  bank.presets.clear();
  std::int16_t tag = 0;
  for (const auto& p : presets) bank.presets.push_back({"tagged", p.patch, p.bank, {preset_zone({{48, std::int16_t(50 * tag++)}})}});
  return bank;
}
// Inverts the attenuation: a gain of 0.501 is 6 dB down, 6 / 0.4 = 15 dB as written in the bank,
// and 15 / 5 gives tag 3. This holds only for notes of velocity 127, since a lower velocity
// reduces the gain too.
int tag_of(float note_gain) { return static_cast<int>(std::lround(-20 * std::log10(note_gain) / 0.4 / 5)); }

}  // namespace

// Creation must pass on the same text that validate() gives, here for 300 voices against a limit
// of 256.
TEST(Synthesizer, CreateRefusesSettingsOutOfRange) {
  auto settings = dry;
  settings.maximum_polyphony = 300;
  const auto synthesizer = Synthesizer::create(keldra_test::load(square_bank()), settings);
  ASSERT_FALSE(synthesizer.has_value());
  EXPECT_EQ(synthesizer.error().text(), "the maximum number of polyphony must be between 8 and 256, but was 300");
}

TEST(Synthesizer, ChoosesThePresetByBankAndPatchWithFallbacks) {
  // Tags: 0 (0,0)  1 (0,5)  2 (128,0)  3 (3,7)  4 (3,7) again  5 (0,0) again  6 (1,0)
  const Bank bank = tagged_bank({{0, 0}, {0, 5}, {128, 0}, {3, 7}, {3, 7}, {0, 0}, {1, 0}});
  struct Case {
    const char* name;
    int channel, bank_select, patch, tag;
  };
  const Case cases[] = {
      {"bank 0 patch 5", 0, 0, 5, 1},
      {"a patch missing in bank 5 plays bank 0's", 0, 5, 5, 1},
      {"of two presets with one id the later plays", 0, 3, 7, 4},
      {"also for the smallest id", 0, 0, 0, 5},
      {"neither there: the first of the smallest id", 0, 5, 9, 0},
      {"the percussion channel plays bank 128", 9, -1, 0, 2},
      {"bank select 0 on the percussion channel is bank 128", 9, 0, 0, 2},
      {"a kit missing in bank 130 plays bank 128 patch 0", 9, 2, 0, 2},
      {"a missing kit in bank 128 plays patch 0", 9, -1, 3, 2},
      {"bank 1", 3, 1, 0, 6},
  };
  for (const auto& c : cases) {
    auto synthesizer = make(bank);
    // A bank select of -1 sends no message and leaves the channel on its initial bank. On channel
    // 9 the value counts from 128, so 2 asks for bank 130, finds no kit there and falls back to
    // bank 128.
    if (c.bank_select >= 0) synthesizer->process_midi_message(c.channel, 0xB0, 0, c.bank_select);
    synthesizer->process_midi_message(c.channel, 0xC0, c.patch, 0);
    {
      test_support::AllocGuard guard;
      synthesizer->note_on(c.channel, 60, 127);
    }
    // Each preset has one region, so one note gives one voice; the ASSERT also protects the index
    // 0 below.
    ASSERT_EQ(synthesizer->active_voice_count(), 1u) << c.name;
    EXPECT_EQ(tag_of(synthesizer->active_voices()[0].note_gain()), c.tag) << c.name;
  }
}

TEST(Synthesizer, ANoteStartsAVoiceForEveryMatchingRegionPair) {
  // A range generator holds its low end in the low byte and its high end in the high byte: 0x3F00
  // is keys 0 to 63, 0x7F40 keys 64 to 127, and 0x6401 velocities 1 to 100.
  Bank bank = square_bank();
  // Two layers for keys 0-63, one for keys 64-127; the preset covers velocities 1-100 only.
  bank.instruments[0].zones = {instrument_zone({{43, 0x3F00}}), instrument_zone({{43, 0x3F00}}),
                               instrument_zone({{43, 0x7F40}})};
  bank.presets[0].zones[0] = preset_zone({{44, 0x6401}});
  auto synthesizer = make(bank);
  synthesizer->note_on(0, 40, 90);
  EXPECT_EQ(synthesizer->active_voice_count(), 2u);
  synthesizer->note_on(0, 70, 90);
  EXPECT_EQ(synthesizer->active_voice_count(), 3u);
  // Velocity 101 lies one above the preset's range, so the key matches a region but no voice is
  // added.
  synthesizer->note_on(0, 70, 101);
  EXPECT_EQ(synthesizer->active_voice_count(), 3u);
}

TEST(Synthesizer, IgnoresChannelsOutsideTheSixteenAndUnknownCommands) {
  auto synthesizer = make(square_bank());
  for (const int channel : {16, -1, 1000}) {
    synthesizer->note_on(channel, 60, 100);
    synthesizer->process_midi_message(channel, 0x90, 60, 100);
    synthesizer->process_midi_message(channel, 0xB0, 7, 0);
  }
  // The channel is an argument of its own, so a command with low bits set, such as 0x9F, must not
  // be masked down to a note on.
  for (const int command : {0x00, 0x85, 0x9F, 0xA0, 0xD0, 0xF0}) synthesizer->process_midi_message(0, command, 60, 100);
  EXPECT_EQ(synthesizer->active_voice_count(), 0u);
  // The same note with a plain 0x90 does start a voice, which shows that the zero above comes from
  // the ignored messages and not from a bank that cannot sound.
  synthesizer->process_midi_message(0, 0x90, 60, 100);
  EXPECT_EQ(synthesizer->active_voice_count(), 1u);
}

TEST(Synthesizer, NoteOffsReleaseAndImmediateOffsSilence) {
  constexpr auto playing = VoiceState::playing;
  constexpr auto releasing = VoiceState::release_requested;
  struct Case {
    const char* name;
    void (*act)(Synthesizer&);
    VoiceState channel_0_key_60, channel_0_key_64, channel_1;
    // A released voice still counts here: it has played 64 samples when the note off arrives, less
    // than the minimum length of 96, so the next block does not even begin its release.
    std::size_t sounding_after_a_block;
  };
  const Case cases[] = {
      {"note off", [](Synthesizer& s) { s.process_midi_message(0, 0x80, 60, 0); }, releasing, playing, playing, 3},
      {"note on with velocity 0", [](Synthesizer& s) { s.note_on(0, 60, 0); }, releasing, playing, playing, 3},
      {"all notes off (123)", [](Synthesizer& s) { s.process_midi_message(0, 0xB0, 123, 0); }, releasing, releasing,
       playing, 3},
      {"all sound off (120)", [](Synthesizer& s) { s.process_midi_message(0, 0xB0, 120, 0); }, playing, playing,
       playing, 1},
      {"channel off at once", [](Synthesizer& s) { s.note_off_all_channel(0, NoteOffMode::immediate); }, playing,
       playing, playing, 1},
      {"everything released", [](Synthesizer& s) { s.note_off_all(NoteOffMode::release); }, releasing, releasing,
       releasing, 3},
  };
  for (const auto& c : cases) {
    auto synthesizer = make(square_bank());
    synthesizer->note_on(0, 60, 100);
    synthesizer->note_on(0, 64, 100);
    synthesizer->note_on(1, 60, 100);
    // One block is played first, so the action meets voices that already sound.
    render(*synthesizer, 64);
    {
      test_support::AllocGuard guard;
      c.act(*synthesizer);
    }
    // Checks whichever voices are still listed. An immediate off does not show up as a release
    // state, so for those rows the count after the next block is what proves the cut.
    for (const auto& voice : synthesizer->active_voices()) {
      const VoiceState expected =
          voice.channel() == 1 ? c.channel_1 : (voice.key() == 60 ? c.channel_0_key_60 : c.channel_0_key_64);
      EXPECT_EQ(voice.state(), expected) << c.name << ": channel " << voice.channel() << " key " << voice.key();
    }
    render(*synthesizer, 64);
    EXPECT_EQ(synthesizer->active_voice_count(), c.sounding_after_a_block) << c.name;
  }

  // Without any block in between, an immediate off of everything must empty the list by itself.
  auto synthesizer = make(square_bank());
  synthesizer->note_on(0, 60, 100);
  synthesizer->note_on(3, 62, 100);
  synthesizer->note_off_all(NoteOffMode::immediate);
  EXPECT_EQ(synthesizer->active_voice_count(), 0u);
}

TEST(Synthesizer, ResetAllControllersLeavesVolumeAndPan) {
  auto synthesizer = make(square_bank());
  for (const auto& [controller, value] : std::initializer_list<std::pair<int, int>>{{7, 30}, {10, 5}, {1, 90}, {11, 20}})
    synthesizer->process_midi_message(2, 0xB0, controller, value);
  // Both data bytes at 0 bend fully down, so the 0 expected below can only come from the reset.
  synthesizer->process_midi_message(2, 0xE0, 0, 0);
  synthesizer->process_midi_message(2, 0xB0, 121, 0);
  const auto& channel = synthesizer->channel(2);
  // A controller value becomes the upper seven bits of a 14-bit number: 30 is stored as 3840. The
  // expression of 16256 below is likewise 127 << 7, its full value after a reset.
  EXPECT_EQ(channel.volume(), 30 << 7);
  EXPECT_EQ(channel.pan(), 5 << 7);
  EXPECT_EQ(channel.modulation(), 0);
  EXPECT_EQ(channel.expression(), 16256);
  EXPECT_EQ(channel.pitch_bend(), 0.0f);
}

TEST(Synthesizer, PitchBendMessagesAndTheBendRangeReachTheChannel) {
  auto synthesizer = make(square_bank());
  // The first data byte is the low one: 0x60 << 7 is 12288, and (12288 - 8192) / 8192 gives a bend
  // of 0.5.
  synthesizer->process_midi_message(0, 0xE0, 0x00, 0x60);
  EXPECT_EQ(synthesizer->channel(0).pitch_bend(), 0.5f);
  // Controllers 101 and 100 select parameter 0, the bend range, before controller 6 writes 12
  // semitones to it; the order matters. The bend is not sent again, so the new range must apply to
  // the stored one: 0.5 x 12 = 6.
  for (const auto& [controller, value] : std::initializer_list<std::pair<int, int>>{{101, 0}, {100, 0}, {6, 12}})
    synthesizer->process_midi_message(0, 0xB0, controller, value);
  EXPECT_FLOAT_EQ(synthesizer->channel(0).pitch_bend_offset(), 6.0f);
}

TEST(Synthesizer, AnExclusiveClassCutsItsOwnVoiceOnOneChannel) {
  auto synthesizer = make(square_bank({{57, 3}}));
  synthesizer->note_on(0, 42, 100);
  render(*synthesizer, 256);
  synthesizer->note_on(0, 46, 100);
  // Checked before the next render: the new note takes over the voice of key 42 at once instead of
  // adding a second one.
  ASSERT_EQ(synthesizer->active_voice_count(), 1u);
  EXPECT_EQ(synthesizer->active_voices()[0].key(), 46);
  synthesizer->note_on(1, 42, 100);
  EXPECT_EQ(synthesizer->active_voice_count(), 2u);
}

// A stereo pair: two regions of one note, hard left and hard right, in one exclusive class. Both
// sides sound; the next note of the class takes over both, one voice each.
TEST(Synthesizer, TheVoicesOfOneNoteOnNeverCutEachOtherThroughTheirExclusiveClass) {
  Bank bank = square_bank();
  // With the pans at -500 and 500 each voice feeds one side only, so a voice that was cut would
  // leave its side silent. The cutoff of 13900 is above the filter's limit and leaves both waves
  // unfiltered.
  bank.instruments[0].zones = {instrument_zone({{54, 1}, {57, 5}, {17, -500}, {8, 13900}}),
                               instrument_zone({{54, 1}, {57, 5}, {17, 500}, {8, 13900}})};
  auto synthesizer = make(bank);
  {
    test_support::AllocGuard guard;
    synthesizer->note_on(0, 60, 100);
  }
  ASSERT_EQ(synthesizer->active_voice_count(), 2u);
  std::vector<float> left, right;
  render(*synthesizer, 640, &left, &right);
  const auto loudest = [](const std::vector<float>& samples) {
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::abs(sample));
    return peak;
  };
  EXPECT_GT(loudest(left), 0.05f);
  EXPECT_NEAR(loudest(right), loudest(left), 1e-6f) << "both sides of the pair sound alike";

  synthesizer->note_on(0, 64, 100);
  ASSERT_EQ(synthesizer->active_voice_count(), 2u);
  // Both voices must be the new note's and have played nothing yet; a left-over voice would show
  // key 64 missing or a length above 0.
  for (const auto& voice : synthesizer->active_voices()) {
    EXPECT_EQ(voice.key(), 64);
    EXPECT_EQ(voice.voice_length(), 0u);
  }
}

// An open hi-hat sounding from two mono zones (left and right, not linked as a pair) and a closed
// hi-hat of one zone, all three in one exclusive class: the closed one ends both open voices.
TEST(Synthesizer, AnExclusiveClassEndsEveryVoiceOfTheClassOnTheChannel) {
  // Low and high end of the key range are the same key, in the low and high byte: 46 gives 0x2E2E.
  // A note on 46 therefore matches the first two zones and a note on 42 only the third.
  constexpr std::int16_t open_key = 46 | 46 << 8, closed_key = 42 | 42 << 8;
  Bank bank = square_bank();
  bank.instruments[0].zones = {instrument_zone({{43, open_key}, {54, 1}, {57, 1}, {17, -500}}),
                               instrument_zone({{43, open_key}, {54, 1}, {57, 1}, {17, 500}}),
                               instrument_zone({{43, closed_key}, {54, 1}, {57, 1}})};
  auto synthesizer = make(bank);
  synthesizer->note_on(0, 46, 100);
  synthesizer->note_on(1, 46, 100);  // the same class on another channel sounds on
  ASSERT_EQ(synthesizer->active_voice_count(), 4u);
  render(*synthesizer, 640);
  {
    test_support::AllocGuard guard;
    synthesizer->note_on(0, 42, 100);
  }
  // The new note needs one voice but has to end two, so a block is rendered to let the ended one
  // leave the list before the keys are collected.
  render(*synthesizer, 64);
  std::vector<int> channel_0_keys, channel_1_keys;
  for (const auto& voice : synthesizer->active_voices())
    (voice.channel() == 0 ? channel_0_keys : channel_1_keys).push_back(voice.key());
  EXPECT_EQ(channel_0_keys, std::vector<int>{42});
  EXPECT_EQ(channel_1_keys, (std::vector<int>{46, 46}));
}

TEST(Synthesizer, RendersInBlocksAndHandsOutAnyNumberOfFrames) {
  auto synthesizer = make(square_bank());
  synthesizer->note_on(0, 60, 100);
  // Spans of one frame show when a block is really rendered: the first call plays 64 samples of
  // the voice, the next 63 calls are served from that block, and the 65th call starts the second.
  std::vector<float> one(1), other(1);
  synthesizer->render(one, other);  // renders the first block at once
  EXPECT_EQ(synthesizer->active_voices()[0].voice_length(), 64u);
  for (int frame = 1; frame < 64; ++frame) synthesizer->render(one, other);
  EXPECT_EQ(synthesizer->active_voices()[0].voice_length(), 64u);
  synthesizer->render(one, other);
  EXPECT_EQ(synthesizer->active_voices()[0].voice_length(), 128u);

  // Any split of the frames gives the same sound.
  auto whole = make(square_bank(), wet);
  auto pieces = make(square_bank(), wet);
  for (auto* s : {whole.get(), pieces.get()}) s->note_on(0, 60, 100), s->note_on(0, 67, 80);
  std::vector<float> left, right;
  render(*whole, 1000, &left, &right);
  std::vector<float> piece_left, piece_right;
  // The pieces must add up to the 1000 frames of the whole render. They include less than a block,
  // exactly one, one frame more, and several blocks, partly starting in the middle of a block.
  for (const std::size_t frames : {1, 63, 64, 65, 7, 300, 500}) {
    std::vector<float> l, r;
    render(*pieces, frames, &l, &r);
    piece_left.insert(piece_left.end(), l.begin(), l.end());
    piece_right.insert(piece_right.end(), r.begin(), r.end());
  }
  EXPECT_EQ(piece_left, left);
  EXPECT_EQ(piece_right, right);

  // The value 7 marks samples that render() has not written.
  std::vector<float> short_span(10, 7.0f), long_span(20, 7.0f);
  synthesizer->render(short_span, long_span);  // unequal spans are refused
  EXPECT_EQ(short_span, std::vector<float>(10, 7.0f));
}

TEST(Synthesizer, WithoutEffectsRendersTheDryMixAtTheMasterVolume) {
  auto synthesizer = make(square_bank({{17, -500}, {8, 13900}}));  // hard left, unfiltered
  EXPECT_FALSE(synthesizer->has_effects());
  EXPECT_EQ(synthesizer->master_volume(), 0.5f);
  synthesizer->note_on(0, 60, 127);
  std::vector<float> left, right;
  render(*synthesizer, 64 * 20, &left, &right);
  // The square is 0.5 at full scale; channel volume 100 and expression 127 give (100/127.99)^2.
  const float channel = std::pow(12800 / 16383.0f * 16256 / 16383.0f, 2.0f);
  // The factors are the square's 0.5, the channel gain and the master volume of 0.5. Volume 100
  // and expression 127 are 12800 and 16256 in 14 bits, so the channel gain is about 0.601 and the
  // expected peak about 0.150.
  EXPECT_NEAR(*std::max_element(left.begin(), left.end()), 0.5f * channel * 0.5f, 1e-3);
  EXPECT_EQ(*std::max_element(right.begin(), right.end()), 0.0f);
}

TEST(Synthesizer, EffectsAddATailAfterTheDrySoundEnds) {
  // A release of -12000 timecents is 2^-10 s, about 1 ms, so the voice is long gone after the 100
  // ms rendered behind the note off.
  auto synthesizer = make(square_bank({{38, -12000}}), wet);
  EXPECT_TRUE(synthesizer->has_effects());
  synthesizer->note_on(0, 60, 127);
  render(*synthesizer, 4800);
  synthesizer->note_off(0, 60);
  render(*synthesizer, 4800);
  // With no voice left, whatever the next render yields comes from the effects. No send controller
  // is set: the channel's initial reverb send already feeds them.
  ASSERT_EQ(synthesizer->active_voice_count(), 0u);
  std::vector<float> left, right;
  render(*synthesizer, 4800, &left, &right);
  float peak = 0;
  for (std::size_t n = 0; n < left.size(); ++n) peak = std::max({peak, std::abs(left[n]), std::abs(right[n])});
  EXPECT_GT(peak, 1e-4f);
}

TEST(Synthesizer, NeverLeavesTheWaveDataWhateverTheBankAndPitch) {
  // Samples at the very end of the wave data (the end offsets reach into the last padding), loops of
  // one point, loop points past the data, extreme tunings and sample rates, played at every key
  // with extreme bends and channel tunings. AddressSanitizer watches the reads; the sound must stay
  // finite (a modulation LFO's swing on the volume is held to the format's 96 dB).
  Bank bank = square_bank();
  keldra_test::add_tone(bank, {std::vector<std::int16_t>(50, 32767), 0, 0, 1, 60, 0});
  keldra_test::add_tone(bank, {std::vector<std::int16_t>(50, -32768), 0, 0, 0x7FFFFFFF, 0, -128});
  const std::vector<std::vector<std::pair<std::uint16_t, std::int16_t>>> zones = {
      {{54, 1}, {1, 45}, {3, 95}, {2, 94}},           // a one-point loop on the last point of the data
      {{54, 3}, {1, 45}, {2, 32767}, {3, 45}},        // loop start far past the data
      {{54, 1}, {2, 10}, {3, 11}, {51, 32767}, {56, 32767}},
      {{54, 1}, {51, -32768}, {52, -32768}, {56, -32768}},
      {{54, 3}, {0, 49}, {8, 32767}, {9, 32767}},     // starts on its last point
      {{54, 1}, {5, 32767}, {6, 32767}, {7, -32768}, {22, 32767}, {24, 32767}, {11, 32767}, {10, -32768}},
      {{54, 1}, {13, 32767}, {22, 1200}, {21, -32768}, {9, 960}, {48, -32768}},  // a loud LFO and a sharp peak
  };
  bank.instruments.clear();
  // Seven zones on two samples make 14 instruments, and each gets the preset with its own index as
  // patch. A failure names the preset: 5 is the third zone on sample 2.
  for (std::size_t z = 0; z < zones.size(); ++z)
    for (std::int16_t sample = 1; sample <= 2; ++sample)
      bank.instruments.push_back({"extreme", {instrument_zone(zones[z], sample)}});
  bank.presets.clear();
  for (std::size_t i = 0; i < bank.instruments.size(); ++i)
    bank.presets.push_back({"extreme", static_cast<std::uint16_t>(i), 0, {preset_zone({}, static_cast<std::int16_t>(i))}});
  // One synthesizer plays all the presets, so voices still held from earlier ones sound on under
  // the new bends and tunings. The 210 notes exceed the 128 voices, which can bring voice stealing
  // into play too.
  auto synthesizer = make(bank, wet);

  std::vector<float> left(512), right(512);
  for (std::size_t preset = 0; preset < bank.presets.size(); ++preset) {
    test_support::AllocGuard guard;
    synthesizer->process_midi_message(0, 0xC0, static_cast<int>(preset), 0);
    // Sets the bend range to 127 semitones, then the coarse tuning, which counts from 64: 127
    // tunes odd presets up by 63 semitones and 0 tunes even ones down by 64.
    for (const auto& [controller, value] : std::initializer_list<std::pair<int, int>>{
             {101, 0}, {100, 0}, {6, 127}, {101, 0}, {100, 2}, {6, preset % 2 ? 127 : 0}})
      synthesizer->process_midi_message(0, 0xB0, controller, value);
    // The odd step makes odd and even keys alternate, so the bend of the whole channel swings
    // between its two ends with each note.
    for (int key = 0; key < 128; key += 9) {
      synthesizer->process_midi_message(0, 0xE0, key % 2 ? 127 : 0, key % 2 ? 127 : 0);
      // The velocity runs from 1 at key 0 to 127 at key 126; it must not be 0, which would be a
      // note off.
      synthesizer->note_on(0, key, 1 + key % 127);
      synthesizer->render(left, right);
      // The limit of 1e6 also catches a sound that runs away while still finite. FAIL() leaves the
      // test at the first bad frame.
      for (std::size_t n = 0; n < left.size(); ++n)
        if (!std::isfinite(left[n]) || !std::isfinite(right[n]) || std::abs(left[n]) > 1e6f || std::abs(right[n]) > 1e6f)
          FAIL() << "preset " << preset << " key " << key << " frame " << n << ": " << left[n] << " " << right[n];
      // Releases only after keys 0, 36, 72 and 108, so held and releasing voices mix.
      if (key % 4 == 0) synthesizer->note_off_all(NoteOffMode::release);
    }
  }
}

namespace {

// A file that cannot be opened gives an empty vector, which the callers check for.
std::vector<std::uint8_t> read_bank_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The frame counts from the start of the bar, not of the render.
struct Event {
  std::size_t frame;
  int channel, command, data1, data2;
};

// A bar of a small General MIDI arrangement: piano chord, strings with a bend, drums; 2 s. Longer
// renders play the bar again every `frames` / 2.
std::vector<float> render_general_midi(const std::shared_ptr<const keldra::SoundFont>& bank,
                                       const SynthesizerSettings& settings = wet, std::size_t frames = 96000) {
  // Each call builds a new synthesizer, so no voice, controller or effect tail carries over
  // between the renders that are compared.
  auto created = Synthesizer::create(bank, settings);
  if (!created) throw std::runtime_error(created.error().text());
  auto& synthesizer = **created;
  synthesizer.set_master_volume(1.0f);
  // Must stay sorted by frame: the loop below stops at the first event that is still ahead, and a
  // later entry with an earlier frame would be sent late.
  const Event events[] = {
      {0, 1, 0xC0, 48, 0},       {0, 1, 0xB0, 7, 90},       {0, 1, 0xB0, 91, 100},     {0, 1, 0xB0, 93, 60},
      {0, 0, 0x90, 60, 100},     {0, 0, 0x90, 64, 90},      {0, 0, 0x90, 67, 80},      {0, 9, 0x90, 36, 120},
      {0, 9, 0x90, 42, 90},      {12000, 9, 0x90, 42, 70},  {12000, 1, 0x90, 55, 90},  {24000, 9, 0x90, 38, 110},
      {24000, 9, 0x90, 46, 90},  {30000, 1, 0xE0, 0, 96},   {36000, 0, 0x80, 60, 0},   {36000, 0, 0x80, 64, 0},
      {36000, 0, 0x80, 67, 0},   {36000, 0, 0xB0, 64, 127}, {40000, 0, 0x90, 72, 100}, {44000, 0, 0x80, 72, 0},
      {60000, 0, 0xB0, 64, 0},   {72000, 1, 0xB0, 123, 0},
  };
  std::vector<float> out;
  std::vector<float> left(512), right(512);
  std::size_t next = 0, bar_start = 0;
  // Renders whole chunks of 512 frames, so 96000 frames become 188 chunks, or 96256 frames. An
  // event is sent at the first chunk that starts at or after it: frame 12000 plays at 12288.
  for (std::size_t frame = 0; frame < frames; frame += 512) {
    {
      test_support::AllocGuard guard;
      // Starts the bar again only after all its events are sent. With 768000 frames this happens
      // once, at frame 384000; the next start would fall on the end of the render.
      if (frames > 96000 && next == std::size(events) && frame >= bar_start + frames / 2) {
        next = 0;
        bar_start = frame;
      }
      for (; next < std::size(events) && bar_start + events[next].frame <= frame; ++next) {
        const auto& e = events[next];
        synthesizer.process_midi_message(e.channel, e.command, e.data1, e.data2);
      }
      synthesizer.render(left, right);
    }
    // The result is interleaved, left before right, so it holds two samples per frame.
    for (std::size_t n = 0; n < left.size(); ++n) out.push_back(left[n]), out.push_back(right[n]);
  }
  return out;
}

}  // namespace

TEST(Synthesizer, PlaysAGeneralMidiBankTheSameOnEveryRun) {
  const auto bytes = read_bank_bytes("/usr/share/sounds/sf2/TimGM6mb.sf2");
  ASSERT_FALSE(bytes.empty()) << "timgm6mb-soundfont is not installed";
  keldra::BinaryReader reader(bytes);
  auto loaded = keldra::SoundFont::create(reader);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Both renders share this one constant bank, so they start from the same data.
  const auto bank = std::make_shared<const keldra::SoundFont>(std::move(*loaded));

  const auto first = render_general_midi(bank);
  float peak = 0;
  for (float s : first) {
    // Checked sample by sample because the peak would hide a NaN: std::max keeps its first
    // argument when the comparison is false.
    ASSERT_TRUE(std::isfinite(s));
    peak = std::max(peak, std::abs(s));
  }
  EXPECT_GT(peak, 0.05f);
  EXPECT_LT(peak, 4.0f);
  // Exact equality, without a tolerance: the second run must repeat every sample.
  EXPECT_EQ(render_general_midi(bank), first);
}

// Two bars with a long pause between them, in which the reverb's and the chorus's tails die away:
// skipping the silent effects changes no sample.
TEST(Synthesizer, SkippingSilentEffectsChangesNoSampleOfABankRender) {
  const auto bytes = read_bank_bytes("/usr/share/sounds/sf2/TimGM6mb.sf2");
  ASSERT_FALSE(bytes.empty()) << "timgm6mb-soundfont is not installed";
  keldra::BinaryReader reader(bytes);
  auto loaded = keldra::SoundFont::create(reader);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto bank = std::make_shared<const keldra::SoundFont>(std::move(*loaded));

  // Differs from the other settings in this one flag, so any difference in sound comes from the
  // skipping.
  SynthesizerSettings always = wet;
  always.skip_silent_effects = false;
  // Sixteen seconds put the second bar at 8 s. The last event of the first bar is at 1.5 s, which
  // leaves 6.5 s for the tails to fade.
  constexpr std::size_t frames = 48000 * 16;
  const auto skipping = render_general_midi(bank, wet, frames);
  const auto full = render_general_midi(bank, always, frames);
  ASSERT_EQ(skipping.size(), full.size());
  std::size_t silent_tail = 0;  // frames of exact silence before the second bar: the skip ran there
  for (std::size_t i = 0; i < full.size(); ++i) {
    ASSERT_EQ(skipping[i], full[i]) << "sample " << i;
    // Any sound resets the count, so it ends as the length of the silence right before the second
    // bar. It counts interleaved samples, two per frame: 48000 of them are half a second.
    if (i < full.size() / 2) silent_tail = full[i] == 0.0f ? silent_tail + 1 : 0;
  }
  // Without a long exact silence the two renders could agree simply because nothing was ever
  // skipped.
  EXPECT_GT(silent_tail, 48000u) << "the tails never died away in the pause";
}
