/*
 * Checks the General MIDI player through its public calls and the synthesizer it exposes: accepted
 * sample rates, mixing, program choice, MIDI input and held keys. The tests share one sound bank
 * loaded from the system and are skipped when it cannot be read. The mixing test renders the same
 * note on a separately built synthesizer and compares sample by sample, so both must use the same
 * rate and settings. Calls under test often sit in a narrow scope with an AllocGuard, which leaves
 * buffer setup and assertions outside it.
 */
#include "synth/gm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "binary_reader.hpp"
#include "soundfont_bank.hpp"
#include "support/alloc_guard.hpp"

namespace gm = native_engine::gm;
using test_support::AllocGuard;

namespace {

constexpr std::uint32_t rate = 48000;

// The Debian General MIDI bank, read once for the whole program.
std::shared_ptr<const keldra::SoundFont> general_midi() {
  // A static local is initialised once, on first use. A bank that fails to load stays null for the
  // whole run, and the fixture turns that into a skip.
  static const std::shared_ptr<const keldra::SoundFont> bank = [] {
    std::ifstream file("/usr/share/sounds/sf2/TimGM6mb.sf2", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    keldra::BinaryReader reader(bytes);
    auto read = keldra::SoundFont::create(reader);
    return read ? std::make_shared<const keldra::SoundFont>(std::move(*read)) : nullptr;
  }();
  return bank;
}

gm::GmPlayer player_at(std::uint32_t sample_rate = rate) {
  auto made = gm::GmPlayer::create(general_midi(), sample_rate);
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// A synthesizer built the way the player's is documented to be, to compare the mix against.
std::unique_ptr<keldra::Synthesizer> reference_synthesizer() {
  // These values match the ones the first test expects of the player. If one side changes alone,
  // the exact comparison of samples no longer holds.
  keldra::SynthesizerSettings settings;
  settings.sample_rate = rate;
  settings.block_size = 64;
  settings.maximum_polyphony = 128;
  settings.enable_reverb_and_chorus = true;
  auto made = keldra::Synthesizer::create(general_midi(), settings);
  if (!made) throw std::runtime_error(made.error().text());
  (*made)->set_master_volume(1.0f);
  return std::move(*made);
}

std::size_t voices_on(const gm::GmPlayer& player, std::int32_t channel) {
  std::size_t count = 0;
  // Each comparison adds 0 or 1 to the count.
  for (const auto& voice : player.synthesizer().active_voices()) count += voice.channel() == channel;
  return count;
}

class GmPlayerTest : public testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests may use the bank without a
    // null check.
    if (!general_midi()) GTEST_SKIP() << "the Debian bank timgm6mb-soundfont is not installed";
  }
};

}  // namespace

// The cases stand on both edges of the accepted range: 15999 is refused and 16000 taken, 192000
// taken and 192001 refused.
TEST_F(GmPlayerTest, IsBuiltWithTheFixedSettingsOrRefusesTheRate) {
  struct Case {
    std::uint32_t rate;
    const char* refusal;  // null: the player is made
  } cases[] = {
      {8000, "The SoundFont does not play: the sample rate must be between 16000 and 192000, but was 8000"},
      {15999, "The SoundFont does not play: the sample rate must be between 16000 and 192000, but was 15999"},
      {192001, "The SoundFont does not play: the sample rate must be between 16000 and 192000, but was 192001"},
      {16000, nullptr},
      {44100, nullptr},
      {192000, nullptr},
  };
  for (const Case& c : cases) {
    auto made = gm::GmPlayer::create(general_midi(), c.rate);
    if (c.refusal) {
      // An assertion that stops the test, because error() may be read only when no player was
      // made.
      ASSERT_FALSE(made) << c.rate;
      EXPECT_EQ(made.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    const auto& synth = made->synthesizer();
    EXPECT_EQ(synth.sample_rate(), static_cast<std::int32_t>(c.rate));
    EXPECT_EQ(synth.block_size(), 64u);
    EXPECT_EQ(synth.maximum_polyphony(), 128u);
    EXPECT_TRUE(synth.has_effects());
    EXPECT_EQ(synth.master_volume(), 1.0f);
    EXPECT_EQ(made->channel(), 0);
    EXPECT_EQ(made->held_count(), 0u);
  }
}

// 1300 frames take three synthesizer renders (512, 512, 276); the sum must still be exactly the
// synthesizer's own output, added to what the buffer held, in every channel layout.
TEST_F(GmPlayerTest, AddsTheSynthesizerIntoTheFirstTwoChannelsOrTheirAverage) {
  constexpr std::size_t frames = 1300;
  constexpr float gain = 0.5f, before = 0.25f;
  // Channel counts 0 and 1 both mean a mono buffer here, with one float for each frame.
  for (std::size_t channels : {0u, 1u, 2u, 3u}) {
    auto player = player_at();
    auto reference = reference_synthesizer();
    player.note_on(60, 110);
    reference->note_on(0, 60, 110);
    std::vector<float> left(frames), right(frames);
    reference->render(left, right);

    const std::size_t width = std::max<std::size_t>(channels, 1);
    // Filled with 0.25 rather than zero, so a render that overwrites instead of adding is noticed.
    std::vector<float> out(frames * width, before);
    {
      AllocGuard guard;
      player.render_add(out, channels, gain);
    }
    bool heard = false;
    for (std::size_t f = 0; f < frames; ++f) {
      if (width == 1) {
        // Compared exactly, so the factors keep this order; another order could round differently.
        // With left 0.5 and right 0.25 the result is 0.25 + 0.75 * 0.5 * 0.5 = 0.4375.
        ASSERT_EQ(out[f], before + (left[f] + right[f]) * 0.5f * gain) << f;
      } else {
        ASSERT_EQ(out[f * width], before + left[f] * gain) << channels << " channels, frame " << f;
        ASSERT_EQ(out[f * width + 1], before + right[f] * gain) << channels << " channels, frame " << f;
        // Channels past the second must keep the value they held.
        for (std::size_t c = 2; c < width; ++c) ASSERT_EQ(out[f * width + c], before) << f;
      }
      heard = heard || std::abs(left[f]) > 1e-4f;
    }
    EXPECT_TRUE(heard) << "the note must sound for the comparison to mean anything";
  }
}

TEST_F(GmPlayerTest, ProgramsChooseTheChannelAndEndEveryVoice) {
  struct Case {
    std::uint8_t program;
    std::uint16_t bank;
    std::int32_t channel;
    std::int32_t patch;
    std::int32_t channel_bank;
  } cases[] = {
      {0, 128, 9, 0, 128},   // the drum kit on the percussion channel
      {200, 0, 0, 127, 0},   // beyond the last program
      {24, 0, 0, 24, 0},
      {5, 3, 0, 5, 0},       // other banks play bank 0
  };
  for (const Case& c : cases) {
    // A new player for each case, so no program or voice carries over from the one before.
    auto player = player_at();
    player.note_on(60, 100);
    player.note_on(64, 100);
    // Shows that voices were sounding; otherwise the zero expected below would prove nothing.
    ASSERT_GT(player.synthesizer().active_voice_count(), 0u);
    {
      AllocGuard guard;
      player.set_program(c.program, c.bank);
    }
    EXPECT_EQ(player.synthesizer().active_voice_count(), 0u) << "voices end at once";
    EXPECT_EQ(player.held_count(), 0u);
    EXPECT_EQ(player.channel(), c.channel);
    const auto& channel = player.synthesizer().channel(static_cast<std::size_t>(c.channel));
    EXPECT_EQ(channel.patch_number(), c.patch) << int(c.program) << ":" << c.bank;
    EXPECT_EQ(channel.bank_number(), c.channel_bank) << int(c.program) << ":" << c.bank;

    // Key 36 is a bass drum in the General MIDI kit, so it suits the percussion case as well as
    // the melodic ones.
    player.note_on(36, 100);
    EXPECT_GT(voices_on(player, c.channel), 0u) << "page notes play on the player's channel";
    // Equal counts mean that no voice sounds on another channel.
    EXPECT_EQ(voices_on(player, c.channel), player.synthesizer().active_voice_count());
  }
}

TEST_F(GmPlayerTest, KeyboardMessagesPlayOnThePlayersChannelAndTrackHeldKeys) {
  auto player = player_at();
  player.set_program(3, 0);
  using Bytes = std::vector<std::uint8_t>;
  // The vector is built by the caller before the guard exists, so the guard spans handle_midi
  // alone.
  const auto send = [&](const Bytes& bytes) {
    AllocGuard guard;
    player.handle_midi(bytes);
  };

  // The low four bits of the status byte name the channel, so 0x95 is a note on for channel 5. The
  // player is expected to sound it on its own channel, 0.
  send({0x95, 60, 100});  // a note on channel 5
  send({0x92, 64, 90});
  // Held keys are a bit set in two 64-bit words: key 60 is bit 60 of the first, key 64 is bit 0 of
  // the second.
  EXPECT_EQ(player.held()[0], (std::uint64_t{1} << 60));
  EXPECT_EQ(player.held()[1], (std::uint64_t{1} << 0));
  EXPECT_GT(voices_on(player, 0), 0u);
  EXPECT_EQ(voices_on(player, 0), player.synthesizer().active_voice_count());

  send({0xC0, 40});  // the keyboard's program change
  send({0xC5, 41});
  // Still the 3 given to set_program: program changes from the keyboard have no effect.
  EXPECT_EQ(player.synthesizer().channel(0).patch_number(), 3);

  send({0x90});            // too short: ignored
  send({0x85, 60, 64});    // note off on another channel
  EXPECT_EQ(player.held()[0], 0u);
  send({0x95, 64, 0});     // note on at velocity 0 is a note off
  EXPECT_EQ(player.held_count(), 0u);
  send({0x91, 70});        // no third byte: velocity 0
  EXPECT_EQ(player.held_count(), 0u);

  send({0x90, 48, 100});
  send({0x90, 100, 100});
  ASSERT_EQ(player.held_count(), 2u);
  send({0xB7, 123, 0});  // all notes off: keys let go, voices release
  EXPECT_EQ(player.held_count(), 0u);
  // Released voices may stay active while they fade, so the test looks at their state and not at
  // their number.
  for (const auto& voice : player.synthesizer().active_voices())
    EXPECT_NE(voice.state(), keldra::VoiceState::playing) << voice.key();

  send({0x90, 50, 100});
  send({0xB0, 120, 0});  // all sound off
  EXPECT_EQ(player.held_count(), 0u);
  send({0xB0, 7, 20});   // other controllers go to the synthesizer and leave the keys
  // The volume holds the controller's 7 bits above 7 finer ones, so the shift gets the 20 back.
  EXPECT_EQ(player.synthesizer().channel(0).volume() >> 7, 20);
}

TEST_F(GmPlayerTest, PageNotesMarkKeysAndAllNotesOffEndsEverything) {
  auto player = player_at();
  {
    AllocGuard guard;
    player.note_on(60, 100);
    player.note_on(61, 0);  // marked although it does not sound
    player.note_on(127, 100);
  }
  EXPECT_EQ(player.held()[0], (std::uint64_t{1} << 60) | (std::uint64_t{1} << 61));
  // Key 127 is bit 127 - 64 = 63 of the second word.
  EXPECT_EQ(player.held()[1], std::uint64_t{1} << 63);
  player.note_off(60);
  // Keys 61 and 127 remain, the silent one included.
  EXPECT_EQ(player.held_count(), 2u);
  {
    AllocGuard guard;
    player.all_notes_off();
  }
  EXPECT_EQ(player.held_count(), 0u);
  EXPECT_EQ(player.synthesizer().active_voice_count(), 0u);

  // Silence afterwards, once the reverb and chorus have died away.
  std::vector<float> out(2 * 48000, 0.0f);
  // 96000 samples in two channels are one second at 48000 Hz, rendered to let the effects decay
  // before the tail is measured.
  player.render_add(out, 2, 1.0f);
  std::vector<float> tail(2 * 512, 0.0f);
  player.render_add(tail, 2, 1.0f);
  // A small bound instead of zero, because a decaying effect may leave a faint remainder.
  for (float sample : tail) ASSERT_LT(std::abs(sample), 1e-3f);
}
