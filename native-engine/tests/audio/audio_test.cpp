// The audio state, the sound source and the heard clock.
#include "audio/audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "support/audio_rig.hpp"

namespace {

using namespace native_engine;
using Clock = std::chrono::steady_clock;
using Command = synth::Command;
using test_support::AudioRig;

}  // namespace

TEST(AudioState, StartsWithoutASoundFontAtTheDefaultRate) {
  AudioRig rig;
  auto& state = rig.state();
  const auto sound = state.sound->get();
  EXPECT_FALSE(sound.font);
  EXPECT_EQ(sound.rate, 48000u);
  EXPECT_FALSE(state.gm);
  EXPECT_TRUE(state.midi_through);
  EXPECT_FALSE(state.use_gm);
  EXPECT_FALSE(state.playing);
  EXPECT_EQ(state.master, 1.0f);
  EXPECT_EQ(state.synth.volume(), 0.8f);
  EXPECT_EQ(state.synth.sample_rate(), 48000.0f);
  EXPECT_EQ(state.live_buffer.size(), 8192u);
  EXPECT_EQ(state.monitor_buffer.size(), 8192u);
  EXPECT_FALSE(state.clock->project_time_at(Clock::now()));
}

TEST(AudioState, AnOutputOpenRetunesEveryInstrumentAndTheSoundSource) {
  AudioRig rig;
  auto& state = rig.state();
  const auto bank = test_support::general_midi_bank();
  ASSERT_TRUE(bank);
  rig.install_font(bank);
  ASSERT_TRUE(state.gm);
  EXPECT_EQ(state.font, bank);
  state.synth.note_on(60, 100);
  state.callbacks = 100;
  state.last_callback = Clock::now();

  (void)state.prepare_for(44100);
  EXPECT_EQ(state.rate, 44100u);
  EXPECT_EQ(state.synth.sample_rate(), 44100.0f);
  EXPECT_EQ(state.synth.active_voices(), 0u);
  EXPECT_EQ(state.sound->get().rate, 44100u);
  ASSERT_TRUE(state.gm);
  EXPECT_EQ(state.gm->synthesizer().sample_rate(), 44100);
  EXPECT_EQ(state.callbacks, 0u);
  EXPECT_FALSE(state.last_callback);

  // A rate the General MIDI player refuses: the text on standard error, no player, the synth
  // still plays.
  testing::internal::CaptureStderr();
  (void)state.prepare_for(8000);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[gm] The SoundFont does not play: "), std::string::npos) << errors;
  EXPECT_FALSE(state.gm);
  rig.command(Command::NoteOn{60, 100});
  std::vector<float> out(256);
  audio::render_buffer(*rig.audio, out, {}, 2, 8000);
  float loudest = 0;
  for (float sample : out) loudest = std::max(loudest, std::abs(sample));
  EXPECT_GT(loudest, 0.0f);
}

// The live General MIDI player only ever plays at the output's rate: a player handed over for
// another rate is not taken (its bank is), and an output open takes what waits in the update ring
// before it rebuilds the player from the newest bank.
TEST(AudioState, OnlyAPlayerForTheOutputsRateIsEverPlayed) {
  AudioRig rig;
  auto& state = rig.state();
  const auto first = test_support::general_midi_bank();
  const auto second = test_support::general_midi_bank();
  ASSERT_TRUE(first && second);
  rig.install_font(first);
  ASSERT_TRUE(state.gm);
  const auto* playing = state.gm.get();

  // Built for 44.1 kHz while the output runs at 48 kHz: the bank arrives, the player waits.
  ASSERT_TRUE(rig.hand_over_font(second, 44100));
  rig.render(64);
  EXPECT_EQ(state.font, second);
  EXPECT_EQ(state.gm.get(), playing);
  EXPECT_EQ(state.gm->synthesizer().sample_rate(), 48000);
  auto retired = rig.drain_retired();
  ASSERT_EQ(retired.size(), 1u);
  const auto* stale = std::get_if<project::Retired::Gm>(&retired[0].kind);
  ASSERT_TRUE(stale && stale->player);
  EXPECT_EQ(stale->player->synthesizer().sample_rate(), 44100) << "freed off the audio thread";
  EXPECT_EQ(stale->font, first);

  // A bank queued for 48 kHz when the output opens at 44.1 kHz: the open takes it and builds the
  // player for 44.1 kHz from it.
  ASSERT_TRUE(rig.hand_over_font(first, 48000));
  (void)state.prepare_for(44100);
  EXPECT_EQ(rig.updates.size(), 0u);
  EXPECT_EQ(state.font, first);
  ASSERT_TRUE(state.gm);
  EXPECT_EQ(state.gm->synthesizer().sample_rate(), 44100);

  // Even with the retired ring full, every waiting update is taken; what the ring could not take
  // is handed to the open, to be freed once it has let go of the lock.
  AudioRig full(1);
  full.install_font(first);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(full.hand_over_font(i % 2 ? first : second, 48000));
  const auto spent = full.state().prepare_for(44100);
  EXPECT_EQ(full.updates.size(), 0u);
  EXPECT_GT(spent.size(), 0u);
  EXPECT_EQ(spent.size() + full.retired.size() + full.state().retired_backlog.size(), 21u)
      << "every displaced bank and the replaced live player, none freed under the lock";
  EXPECT_EQ(full.state().font, first) << "the last one handed over";
  ASSERT_TRUE(full.state().gm);
  EXPECT_EQ(full.state().gm->synthesizer().sample_rate(), 44100);
}

TEST(AudioState, AFontInstalledWhileGeneralMidiIsChosenTakesTheChosenProgram) {
  AudioRig rig;
  auto& state = rig.state();
  state.use_gm = true;
  state.gm_program = 200;
  state.gm_bank = 128;
  rig.install_font(test_support::general_midi_bank());
  ASSERT_TRUE(state.gm);
  EXPECT_EQ(state.gm->channel(), 9);
  state.gm->note_on(36, 100);
  state.rebuild_gm();
  ASSERT_TRUE(state.gm);
  EXPECT_EQ(state.gm->held()[0], 0u) << "a rebuilt player starts with no keys held";
}

TEST(AudioState, AllNotesOffSilencesTheLiveInstrumentsOnly) {
  AudioRig rig;
  auto& state = rig.state();
  state.synth.note_on(60, 100);
  state.synth.handle_midi(std::array<std::uint8_t, 3>{0xB0, 64, 127});
  state.all_notes_off();
  EXPECT_EQ(state.synth.active_voices(), 0u);
  EXPECT_FALSE(state.synth.sustain_pedal());

  rig.install_font(test_support::general_midi_bank());
  state.gm->note_on(60, 100);
  state.playing = true;
  state.deferred_len = 3;
  state.all_notes_off();
  EXPECT_EQ(state.gm->held()[0], 0u);
  EXPECT_TRUE(state.playing) << "the transport is left alone";
  EXPECT_EQ(state.deferred_len, 3u) << "so are the held-back note-offs";
}

TEST(SoundSource, ABrokenLockAnswersTheDefaults) {
  audio::SoundSource sound;
  (*sound.current.lock())->rate = 96000;
  EXPECT_EQ(sound.get().rate, 96000u);
  sound.current.mark_broken();
  const auto fallback = sound.get();
  EXPECT_FALSE(fallback.font);
  EXPECT_EQ(fallback.rate, 48000u);

  // The audio state goes on without it.
  AudioRig rig;
  rig.state().sound->current.mark_broken();
  (void)rig.state().prepare_for(44100);
  EXPECT_EQ(rig.state().rate, 44100u);
}

TEST(HeardClock, GivesTheProjectTimeHeardAtAnInstantWhilePlaying) {
  audio::HeardClock clock;
  const auto t = Clock::now();
  EXPECT_FALSE(clock.project_time_at(t)) << "nothing published yet";

  clock.publish(t, 10.0, true);
  struct Case {
    std::chrono::nanoseconds offset;
    double seconds;
  } cases[] = {{std::chrono::milliseconds(500), 10.5}, {-std::chrono::milliseconds(250), 9.75}, {{}, 10.0}};
  for (const Case& c : cases) {
    const auto got = clock.project_time_at(t + c.offset);
    ASSERT_TRUE(got);
    EXPECT_NEAR(*got, c.seconds, 1e-9) << c.offset.count();
  }

  clock.publish(t, 10.0, false);
  EXPECT_FALSE(clock.project_time_at(t)) << "stopped";

  // A busy lock skips the publication; a broken one answers none.
  {
    auto held = clock.state.lock();
    std::thread([&] { clock.publish(t, 20.0, true); }).join();
  }
  EXPECT_FALSE(clock.project_time_at(t));
  clock.publish(t, 20.0, true);
  clock.state.mark_broken();
  EXPECT_FALSE(clock.project_time_at(t));
}

TEST(ClockMs, CountsWholeMillisecondsFromTheFirstUse) {
  const auto start = audio::clock_ms::start();
  EXPECT_EQ(audio::clock_ms::start(), start);
  EXPECT_EQ(audio::clock_ms::since_start(start + std::chrono::microseconds(2999)), 2u);
  EXPECT_EQ(audio::clock_ms::since_start(start - std::chrono::seconds(1)), 0u);
}
