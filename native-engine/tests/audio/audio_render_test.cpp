// The render callback driven buffer by buffer, with real players, the built-in synth and the
// General MIDI player of the installed bank.
#include "audio/audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "support/alloc_guard.hpp"
#include "support/audio_rig.hpp"

namespace {

using namespace native_engine;
using Command = synth::Command;
using test_support::AudioRig;
using Clock = std::chrono::steady_clock;

// A player of lanes that each hold one clip of constant 0.5 (a "dc" clip), and optionally a
// synth lane that takes the live instruments.
struct Players {
  Players() {
    library.begin("dc");
    library.finish("dc", media::ClipAudio{media::F32(2 * AudioRig::rate, 0.5f), AudioRig::rate, AudioRig::rate, true});
  }

  std::unique_ptr<project::ProjectPlayer> make(std::size_t clip_lanes, bool live_lane = false, std::size_t tag = 0) {
    project::ProjectSpec document;
    for (std::size_t i = 0; i < clip_lanes; ++i) {
      project::LaneSpec lane;
      lane.id = "clip" + std::to_string(i);
      lane.gain = 1.0f;
      lane.clips.push_back(project::ClipSpec{"dc", 0.0, 0.0, 100.0, 1.0f});
      lane.notes.push_back(project::NoteSpec{0.0, 50.0, 60, 100});
      document.lanes.push_back(std::move(lane));
    }
    project::Routing routing;
    if (live_lane) {
      project::LaneSpec lane;
      lane.id = "live";
      lane.gain = 1.0f;
      document.lanes.push_back(std::move(lane));
      routing.live_lane = "live";
    }
    auto player = std::make_unique<project::ProjectPlayer>(
        project::ProjectPlayer::build(document, library, nullptr, AudioRig::rate, routing));
    player->missing = tag;  // tells the players apart when they come back
    return player;
  }

  void send(AudioRig& rig, std::unique_ptr<project::ProjectPlayer> player) {
    ASSERT_TRUE(rig.updates.try_push(project::ProjectUpdate{project::ProjectUpdate::Player{std::move(player)}}));
  }

  media::MediaLibrary library;
};

float peak(const std::vector<float>& out) {
  float largest = 0;
  for (float sample : out) largest = std::max(largest, std::fabs(sample));
  return largest;
}

midi::MidiEvent event(std::initializer_list<std::uint8_t> bytes, Clock::time_point arrival = Clock::now()) {
  midi::MidiEvent made;
  made.arrival = arrival;
  std::size_t i = 0;
  for (auto byte : bytes) made.bytes[i++] = byte;
  made.len = static_cast<std::uint8_t>(bytes.size());
  return made;
}

// One MIDI input queue in the rig's state; the producer end feeds it.
RingProducer<midi::MidiEvent> add_midi_input(AudioRig& rig) {
  auto [producer, consumer] = make_ring<midi::MidiEvent>(1024);
  rig.state().midi_inputs.push_back(midi::MidiInputQueue{"keys", std::move(consumer)});
  return std::move(producer);
}

// Whether the built-in synth holds a sounding, unreleased voice for the key.
bool synth_holds(AudioRig& rig, std::uint8_t key) {
  for (const auto& voice : rig.state().synth.voices())
    if (voice.active && voice.note == key && voice.stage != synth::VoiceStage::Release) return true;
  return false;
}

std::size_t latency_records(const std::vector<audio::AudioReport>& reports) {
  std::size_t count = 0;
  for (const auto& report : reports) count += report.kind == 1;
  return count;
}

}  // namespace

TEST(RenderCallback, ABusyOrBrokenStateGivesSilenceAndCountsALockMiss) {
  AudioRig rig;
  rig.command(Command::NoteOn{60, 100});
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread holder([&] {
    auto access = rig.audio->lock();
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  audio::LOCK_MISSES.store(0);
  const auto before = audio::clock_ms::since_start(Clock::now());
  const auto& out = rig.render(256);
  EXPECT_EQ(peak(out), 0.0f);
  EXPECT_EQ(audio::LOCK_MISSES.load(), 1u);
  EXPECT_GE(audio::LAST_CALLBACK_MS.load(), before);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  holder.join();
  EXPECT_TRUE(rig.drain_reports().empty());
  EXPECT_EQ(rig.commands.size(), 1u) << "the command waits for a buffer that gets the state";

  rig.render(256);
  EXPECT_GT(peak(rig.out), 0.0f) << "the note plays once the state is free";
  EXPECT_EQ(rig.drain_reports().size(), 1u);

  rig.audio->mark_broken();
  EXPECT_EQ(peak(rig.render(256)), 0.0f);
  EXPECT_EQ(audio::LOCK_MISSES.load(), 2u);
}

TEST(RenderCallback, EachBufferReportsItsStatus) {
  AudioRig rig;
  Players players;
  players.send(rig, players.make(1));
  rig.command(Command::NoteOn{60, 100});
  rig.command(Command::NoteOn{64, 100});
  rig.command(Command::Play{1.0});
  rig.render(480, 2, std::chrono::microseconds(12500));
  auto reports = rig.drain_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, 0);
  EXPECT_EQ(reports[0].voices, 2) << "two live synth voices; the lane has no instrument";
  EXPECT_TRUE(reports[0].playing);
  EXPECT_FALSE(reports[0].late);
  EXPECT_FLOAT_EQ(reports[0].latency_ms, 12.5f);
  EXPECT_DOUBLE_EQ(reports[0].position, 1.01);
  EXPECT_GT(reports[0].value, 0.0f);

  rig.command(Command::Stop{});
  rig.render(480);
  reports = rig.drain_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].playing);
  EXPECT_DOUBLE_EQ(reports[0].position, 1.01) << "the position stays across a stop";
}

TEST(RenderCallback, LongBuffersRenderInChunksAndAdvanceThePositionWhilePlaying) {
  AudioRig rig;
  Players players;
  players.send(rig, players.make(2, true));
  rig.command(Command::NoteOn{60, 100});
  rig.render(10000);
  EXPECT_EQ(rig.state().position, 0.0) << "stopped";
  rig.command(Command::Play{-3.0});
  const auto& out = rig.render(10000);
  EXPECT_NEAR(rig.state().position, 10000.0 / AudioRig::rate, 1e-12);
  // The clips sound through every chunk, the last one included.
  EXPECT_GT(std::fabs(out[2 * 9999]), 0.1f);
  EXPECT_GT(std::fabs(out[2 * 4096]), 0.1f);
}

TEST(RenderCallback, TheLateTestWaitsSixteenBuffersThenComparesTheGap) {
  AudioRig rig;
  constexpr std::size_t frames = 4800;  // 100 ms, so the test's own time hardly counts
  const auto duration = std::chrono::milliseconds(100);
  for (int i = 0; i < 16; ++i) {
    rig.state().last_callback = Clock::now() - 5 * duration;
    rig.render(frames);
  }
  for (const auto& report : rig.drain_reports()) EXPECT_FALSE(report.late);

  struct Case {
    double gap;  // buffer durations since the previous buffer
    bool late;
  } cases[] = {{1.6, true}, {1.4, false}, {3.0, true}, {1.0, false}};
  for (const Case& c : cases) {
    rig.state().last_callback = Clock::now() - std::chrono::duration_cast<Clock::duration>(c.gap * duration);
    rig.render(frames);
    const auto reports = rig.drain_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].late, c.late) << c.gap;
  }

  (void)rig.state().prepare_for(AudioRig::rate);
  rig.render(frames);
  rig.state().last_callback = Clock::now() - 5 * duration;
  rig.render(frames);
  for (const auto& report : rig.drain_reports()) EXPECT_FALSE(report.late) << "a new output waits again";
}

TEST(RenderCallback, UpdatesComeBeforeCommandsAndDisplacedItemsGoBackForFreeing) {
  AudioRig rig;
  Players players;
  // A new player arriving while stopped waits for Play, which comes after it in the same buffer.
  players.send(rig, players.make(1, false, 1));
  rig.command(Command::Play{0.5});
  rig.render(256);
  EXPECT_EQ(rig.state().player->missing, 1u);
  EXPECT_TRUE(rig.drain_retired().empty());

  // A player arriving while playing starts at the current position; the previous one fades out
  // under it and then comes back.
  players.send(rig, players.make(1, false, 2));
  const auto& out = rig.render(256);
  EXPECT_GT(peak(out), 0.0f);
  EXPECT_EQ(rig.state().player->missing, 2u);
  auto retired = rig.drain_retired();
  for (int buffer = 0; buffer < 40 && retired.empty(); ++buffer) {
    rig.render(256);
    retired = rig.drain_retired();
  }
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(std::get<project::Retired::Player>(retired[0].kind).player->missing, 1u);

  // Note lists: the lane's old list comes back, a list for a lane the player lacks comes back itself.
  const std::vector<project::NoteEvent> fresh{{0.0, 62, 100}, {1.0, 62, 0}};
  ASSERT_TRUE(rig.updates.try_push(project::ProjectUpdate{project::ProjectUpdate::Notes{project::NoteList(fresh), 0}}));
  ASSERT_TRUE(rig.updates.try_push(project::ProjectUpdate{project::ProjectUpdate::Notes{project::NoteList(fresh), 7}}));
  rig.render(256);
  EXPECT_EQ(rig.state().player->lanes[0].notes.events(), fresh);
  retired = rig.drain_retired();
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(std::get<project::Retired::Notes>(retired[0].kind).notes.events().size(), 2u) << "the old note 60";
  EXPECT_EQ(std::get<project::Retired::Notes>(retired[1].kind).notes.events(), fresh);

  // ClearProject stops and hands the player back once it has faded out; a list without a player
  // comes back at once.
  rig.command(Command::ClearProject{});
  rig.render(4096);
  EXPECT_FALSE(rig.state().player);
  EXPECT_FALSE(rig.state().playing);
  ASSERT_TRUE(rig.updates.try_push(project::ProjectUpdate{project::ProjectUpdate::Notes{project::NoteList(fresh), 0}}));
  rig.render(256);
  retired = rig.drain_retired();
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(std::get<project::Retired::Player>(retired[0].kind).player->missing, 2u);
  EXPECT_EQ(std::get<project::Retired::Notes>(retired[1].kind).notes.events(), fresh);
}

// A project cleared while it plays fades out with a lane gain's time constant, as a muted lane
// does, instead of stopping within one sample; once silent it goes back for freeing.
TEST(RenderCallback, AProjectClearedWhileItPlaysFadesOutBeforeItIsRetired) {
  AudioRig rig;
  Players players;
  players.send(rig, players.make(1));
  rig.command(Command::Play{0.0});
  for (int buffer = 0; buffer < 20; ++buffer) rig.render(256);  // past the lane's fade-in
  std::vector<float> left{rig.out[rig.out.size() - 2]};
  const float level = left[0];
  ASSERT_GT(level, 0.1f);

  rig.command(Command::ClearProject{});
  std::vector<project::Retired> back;
  for (int buffer = 0; buffer < 100 && back.empty(); ++buffer) {
    const auto& out = rig.render(256);
    for (std::size_t k = 0; k < out.size(); k += 2) left.push_back(out[k]);
    for (auto& item : rig.drain_retired()) back.push_back(std::move(item));
  }
  ASSERT_EQ(back.size(), 1u) << "the player comes back once it is silent";
  EXPECT_TRUE(std::holds_alternative<project::Retired::Player>(back[0].kind));
  EXPECT_FALSE(rig.state().player);
  EXPECT_EQ(rig.state().fading_count(), 0u);
  EXPECT_FALSE(rig.state().playing);

  float steepest = 0;
  for (std::size_t k = 1; k < left.size(); ++k) steepest = std::max(steepest, std::fabs(left[k] - left[k - 1]));
  EXPECT_LT(steepest, 0.01f * level) << "the sound falls smoothly, with no step to silence";
  ASSERT_GT(left.size(), 241u);
  EXPECT_NEAR(left[240], level * std::exp(-1.0f), 0.02f * level) << "5 ms after the clear";
  EXPECT_LT(std::fabs(left.back()), 1e-4f * level);
  EXPECT_EQ(peak(rig.render(256)), 0.0f);
}

// The left channel of one rendered buffer.
std::vector<float> left_of(const std::vector<float>& out) {
  std::vector<float> left;
  for (std::size_t k = 0; k < out.size(); k += 2) left.push_back(out[k]);
  return left;
}

// How far a signal that should hold one level strays, over runs of samples that follow each
// other: its lowest and highest sample and its largest step from one sample to the next (the first
// one from the level itself).
struct Stray {
  explicit Stray(float level) : previous(level) {}
  float previous;
  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  float steepest = 0;
  void add(const std::vector<float>& samples) {
    for (const float sample : samples) {
      lowest = std::min(lowest, sample);
      highest = std::max(highest, sample);
      steepest = std::max(steepest, std::fabs(sample - previous));
      previous = sample;
    }
  }
};

// A rebuilt player that replaces one that plays fades in over it while the old one fades out with
// the same time constant, so that a constant clip stays constant through every kind of rebuild:
// no dip, no step; the old player comes back for freeing once it is silent.
TEST(RenderCallback, ARebuiltPlayerReplacingOneThatPlaysCrossfadesWithoutADipOrAStep) {
  Players players;
  const auto dc_lane = [] {
    project::LaneSpec lane;
    lane.id = "dc";
    lane.gain = 1.0f;
    lane.clips.push_back(project::ClipSpec{"dc", 0.0, 0.0, 100.0, 1.0f});
    return lane;
  };
  const auto gain_insert = [](bool enabled) {
    effects::InsertSpec insert;
    insert.id = "g";
    insert.type = "gain";
    insert.enabled = enabled;
    return insert;
  };
  struct Case {
    const char* edit;
    std::function<project::ProjectSpec()> document;
  };
  const std::vector<Case> cases{
      {"the same lanes again", [&] { return project::ProjectSpec{.lanes = {dc_lane()}}; }},
      {"a second lane with an insert",
       [&] {
         project::LaneSpec second;
         second.id = "second";
         second.gain = 1.0f;
         second.inserts.push_back(gain_insert(true));
         return project::ProjectSpec{.lanes = {dc_lane(), second}};
       }},
      {"a bypassed insert on the playing lane",
       [&] {
         auto lane = dc_lane();
         lane.inserts.push_back(gain_insert(false));
         return project::ProjectSpec{.lanes = {lane}};
       }},
  };
  for (const Case& edit : cases) {
    SCOPED_TRACE(edit.edit);
    AudioRig rig;
    const auto build = [&](const project::ProjectSpec& document) {
      return std::make_unique<project::ProjectPlayer>(
          project::ProjectPlayer::build(document, players.library, nullptr, AudioRig::rate, {}));
    };
    players.send(rig, build(project::ProjectSpec{.lanes = {dc_lane()}}));
    rig.command(Command::Play{0.0});
    for (int buffer = 0; buffer < 40; ++buffer) rig.render(256);  // past the lane's fade-in
    const float level = rig.out[rig.out.size() - 2];
    ASSERT_GT(level, 0.1f);

    players.send(rig, build(edit.document()));
    Stray stray(level);
    std::size_t back = 0;
    for (int buffer = 0; buffer < 40; ++buffer) {
      stray.add(left_of(rig.render(256)));
      back += rig.drain_retired().size();
    }
    EXPECT_GT(stray.lowest, 0.99f * level) << "the edit is not heard as a dip";
    EXPECT_LT(stray.highest, 1.01f * level) << "nor as a swell";
    EXPECT_LT(stray.steepest, 0.01f * level) << "nor as a click";
    EXPECT_EQ(back, 1u) << "the old player comes back once it has faded";
    EXPECT_EQ(rig.state().fading_count(), 0u);
  }
}

// Edits that come faster than a fade lasts: every player still sounding fades on beside the next
// one, and with every fading slot taken the quietest goes, by then far below a click.
TEST(RenderCallback, RebuildsFasterThanTheFadeStillHoldTheLevel) {
  AudioRig rig;
  Players players;
  players.send(rig, players.make(1));
  rig.command(Command::Play{0.0});
  for (int buffer = 0; buffer < 40; ++buffer) rig.render(256);
  const float level = rig.out[rig.out.size() - 2];
  ASSERT_GT(level, 0.1f);

  Stray stray(level);
  std::size_t back = 0;
  for (std::size_t edit = 0; edit < 20; ++edit) {
    players.send(rig, players.make(1, false, edit));
    stray.add(left_of(rig.render(256)));
    back += rig.drain_retired().size();
  }
  for (int buffer = 0; buffer < 40; ++buffer) {
    stray.add(left_of(rig.render(256)));
    back += rig.drain_retired().size();
  }
  EXPECT_GT(stray.lowest, 0.95f * level);
  EXPECT_LT(stray.highest, 1.05f * level);
  EXPECT_LT(stray.steepest, 0.05f * level);
  EXPECT_EQ(back, 20u) << "every replaced player comes back, none is lost";
}

// A stop ends the sound with the fade a clear has instead of within one sample; the player stays,
// silent, and plays again from where the next Play says.
TEST(RenderCallback, AStopFadesTheSoundOutAsAClearDoes) {
  AudioRig rig;
  Players players;
  players.send(rig, players.make(1));
  rig.command(Command::Play{0.0});
  for (int buffer = 0; buffer < 40; ++buffer) rig.render(256);
  const float level = rig.out[rig.out.size() - 2];
  ASSERT_GT(level, 0.1f);
  const double stopped_at = rig.state().position;

  rig.command(Command::Stop{});
  std::vector<float> left{level};
  for (int buffer = 0; buffer < 40; ++buffer)
    for (const float sample : left_of(rig.render(256))) left.push_back(sample);
  EXPECT_FALSE(rig.state().playing);
  EXPECT_EQ(rig.state().position, stopped_at) << "the transport stays where it stopped";
  ASSERT_TRUE(rig.state().player);
  EXPECT_FALSE(rig.state().player->stopping()) << "the fade is over";
  float steepest = 0;
  for (std::size_t k = 1; k < left.size(); ++k) steepest = std::max(steepest, std::fabs(left[k] - left[k - 1]));
  EXPECT_LT(steepest, 0.01f * level) << "the sound falls smoothly, with no step to silence";
  EXPECT_NEAR(left[240], level * std::exp(-1.0f), 0.02f * level) << "5 ms after the stop";
  EXPECT_LT(std::fabs(left.back()), 1e-4f * level);

  rig.command(Command::Play{0.0});
  for (int buffer = 0; buffer < 40; ++buffer) rig.render(256);
  EXPECT_NEAR(rig.out[rig.out.size() - 2], level, 0.01f * level) << "the next Play is heard at its level";
}

TEST(RenderCallback, AFullRetiredRingKeepsItemsAndHoldsBackUpdatesUntilThereIsRoom) {
  AudioRig rig(1);
  Players players;
  constexpr std::size_t sent = 30;
  for (std::size_t i = 0; i < sent; ++i) players.send(rig, players.make(0, false, i));
  rig.render(64);
  // One went into the ring and the backlog filled; the rest of the updates wait in their ring.
  EXPECT_EQ(rig.state().retired_backlog.size(), audio::RetiredBacklog::capacity - 1);
  EXPECT_EQ(rig.updates.size(), sent - audio::RetiredBacklog::capacity - 1);

  std::vector<std::size_t> back;
  for (int buffer = 0; buffer < 100 && back.size() < sent - 1; ++buffer) {
    for (auto& item : rig.drain_retired()) back.push_back(std::get<project::Retired::Player>(item.kind).player->missing);
    rig.render(64);
  }
  for (auto& item : rig.drain_retired()) back.push_back(std::get<project::Retired::Player>(item.kind).player->missing);
  ASSERT_EQ(back.size(), sent - 1) << "every displaced player comes back, none is lost";
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], i) << "in the order they were displaced";
  EXPECT_EQ(rig.state().player->missing, sent - 1);
  EXPECT_EQ(rig.state().retired_backlog.size(), 0u);
}

TEST(RenderCallback, CommandsClampAndIgnoreWhatDoesNotFit) {
  AudioRig rig;
  Players players;
  players.send(rig, players.make(2));
  rig.render(64);
  struct Case {
    Command::Kind command;
    float master;
  } cases[] = {{Command::SetMasterVolume{5.0f}, 2.0f},
               {Command::SetMasterVolume{-1.0f}, 0.0f},
               {Command::SetMasterVolume{std::numeric_limits<float>::quiet_NaN()}, 0.0f},
               {Command::SetMasterVolume{0.5f}, 0.5f}};
  for (const Case& c : cases) {
    rig.command(c.command);
    rig.render(64);
    EXPECT_EQ(rig.state().master, c.master);
  }
  rig.command(Command::SetLaneMix{1, 0.25f, -0.5f, true, false});
  rig.command(Command::SetLaneMix{9, 0.1f, 0.1f, false, true});
  rig.render(64);
  const auto& lanes = rig.state().player->lanes;
  EXPECT_EQ(lanes[1].gain, 0.25f);
  EXPECT_EQ(lanes[1].pan, -0.5f);
  EXPECT_TRUE(lanes[1].mute);
  EXPECT_FALSE(lanes[0].solo);
  rig.command(Command::SetLiveLane{std::uint16_t{1}});
  rig.render(64);
  EXPECT_EQ(rig.state().player->live_lane, 1u);
  rig.command(Command::SetLiveLane{std::uint16_t{2}});
  rig.command(Command::SetMonitorLane{std::uint16_t{0}});
  rig.render(64);
  EXPECT_FALSE(rig.state().player->live_lane) << "an index past the lanes gives none";
  EXPECT_EQ(rig.state().player->monitor_lane, 0u);
}

TEST(RenderCallback, LiveInstrumentsReachTheOutputChannelsDirectlyWithoutAPlayer) {
  struct Case {
    std::uint32_t channels;
  } cases[] = {{1}, {2}, {4}};
  for (const Case& c : cases) {
    AudioRig rig;
    rig.command(Command::NoteOn{69, 127});
    rig.command(Command::SetMasterVolume{0.0f});  // reaches only what a player renders
    const auto& out = rig.render(512, c.channels);
    float loudest = 0;
    for (std::size_t frame = 0; frame < 512; ++frame) {
      const float* samples = out.data() + frame * c.channels;
      loudest = std::max(loudest, std::fabs(samples[0]));
      if (c.channels >= 2) {
        EXPECT_EQ(samples[1], samples[0]) << "the synth sounds the same on both sides";
      }
      for (std::uint32_t k = 2; k < c.channels; ++k) EXPECT_EQ(samples[k], 0.0f) << c.channels;
    }
    EXPECT_GT(loudest, 0.01f) << c.channels;
  }

  // With a live lane the player takes the block, so the master volume (gliding down) reaches it.
  AudioRig rig;
  Players players;
  players.send(rig, players.make(0, true));
  rig.command(Command::NoteOn{69, 127});
  rig.command(Command::SetMasterVolume{0.0f});
  rig.render(4800);
  EXPECT_LT(peak(rig.render(512)), 1e-3f);
}

TEST(RenderCallback, TheInputMonitorIsDrainedWithoutAPlayerButNotHeard) {
  AudioRig rig;
  auto [producer, consumer] = make_ring<input::StereoFrame>(4096);
  for (int i = 0; i < 512; ++i) producer.try_push(input::StereoFrame{0.5f, 0.5f});
  rig.state().monitor = std::move(consumer);
  EXPECT_EQ(peak(rig.render(256)), 0.0f);
  EXPECT_EQ(producer.size(), 512u - 256u);
}

TEST(RenderCallback, ThePageChoosesBetweenTheSynthAndTheGeneralMidiPlayer) {
  AudioRig rig;
  const auto bank = test_support::general_midi_bank();
  ASSERT_TRUE(bank);
  rig.install_font(bank);
  ASSERT_TRUE(rig.state().gm);

  rig.command(Command::UseGm{200, 128});
  rig.command(Command::NoteOn{38, 100});
  rig.render(128);
  EXPECT_EQ(rig.state().gm->held()[0], std::uint64_t{1} << 38);
  EXPECT_EQ(rig.state().synth.active_voices(), 0u);
  EXPECT_EQ(rig.drain_reports().back().voices, 1);

  // SetPreset stops the General MIDI voices and gives the keys back to the synth, even for a
  // preset index that the synth ignores.
  rig.command(Command::SetPreset{9});
  rig.command(Command::NoteOn{60, 100});
  rig.render(128);
  EXPECT_FALSE(rig.state().use_gm);
  EXPECT_EQ(rig.state().gm->held()[0], 0u);
  EXPECT_EQ(rig.state().synth.preset(), 0u);
  EXPECT_TRUE(synth_holds(rig, 60));

  // UseGm silences the synth at once; without a General MIDI player live notes are dropped.
  rig.command(Command::UseGm{0, 0});
  rig.render(128);
  EXPECT_EQ(rig.state().synth.active_voices(), 0u);
  rig.state().gm.reset();
  rig.command(Command::NoteOn{61, 100});
  EXPECT_EQ(peak(rig.render(128)), 0.0f);
}

TEST(RenderCallback, NoteOffsOfKeysStruckInTheSameBufferWaitForTheNextOne) {
  AudioRig rig;
  auto keys = add_midi_input(rig);

  // A note-off for a key struck in the same buffer is held back, and plays before the next
  // buffer's new events: the second strike of the key keeps sounding.
  keys.try_push(event({0x90, 60, 100}));
  keys.try_push(event({0x80, 60, 0}));
  rig.render(128);
  EXPECT_TRUE(synth_holds(rig, 60));
  EXPECT_EQ(rig.state().deferred_len, 1u);
  keys.try_push(event({0x90, 60, 90}));
  rig.render(128);
  EXPECT_EQ(rig.state().deferred_len, 0u);
  EXPECT_TRUE(synth_holds(rig, 60)) << "the old note-off played before the new strike";
  keys.try_push(event({0x90, 60, 0}));  // velocity 0 is a note-off as well
  rig.render(128);
  EXPECT_EQ(rig.state().deferred_len, 0u) << "its note-on came in an earlier buffer";
  EXPECT_FALSE(synth_holds(rig, 60));

  // Forty keys struck and released in one buffer: 32 note-offs wait, the last 8 play at once.
  for (std::uint8_t key = 40; key < 80; ++key) keys.try_push(event({0x90, key, 100}));
  for (std::uint8_t key = 40; key < 80; ++key) keys.try_push(event({0x80, key, 0}));
  rig.render(128);
  EXPECT_EQ(rig.state().deferred_len, 32u);
  for (std::uint8_t key = 40; key < 80; ++key) EXPECT_EQ(synth_holds(rig, key), key < 72) << int(key);
  rig.render(128);
  for (std::uint8_t key = 40; key < 80; ++key) EXPECT_FALSE(synth_holds(rig, key)) << int(key);
}

TEST(RenderCallback, EachDeviceNoteThatSoundsReportsItsLatency) {
  AudioRig rig;
  auto keys = add_midi_input(rig);
  const auto now = Clock::now();
  keys.try_push(event({0x90, 60, 100}, now - std::chrono::milliseconds(5)));
  keys.try_push(event({0x90, 62, 100}, now + std::chrono::hours(1)));  // a clock that runs ahead
  keys.try_push(event({0xB0, 64, 127}, now));
  keys.try_push(event({0x90, 63}, now));  // two bytes: no velocity, so no note
  rig.render(128, 2, std::chrono::milliseconds(10));
  const auto reports = rig.drain_reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].kind, 1);
  EXPECT_GE(reports[0].value, 15.0f);
  EXPECT_LT(reports[0].value, 5000.0f);
  EXPECT_EQ(reports[1].kind, 1);
  EXPECT_FLOAT_EQ(reports[1].value, 10.0f);
  EXPECT_EQ(reports[2].kind, 0) << "the status record comes last";

  // With MIDI-through off the events are taken and dropped: no sound, no latency records.
  rig.command(Command::SetMidiThrough{false});
  rig.render(128);
  EXPECT_FALSE(synth_holds(rig, 60)) << "switching it off silences the live instruments";
  rig.drain_reports();
  keys.try_push(event({0x90, 65, 100}));
  EXPECT_EQ(peak(rig.render(128)), 0.0f);
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_EQ(latency_records(rig.drain_reports()), 0u);
}

TEST(RenderCallback, DeviceMidiGoesToTheGeneralMidiPlayerWhenChosen) {
  AudioRig rig;
  auto keys = add_midi_input(rig);
  rig.install_font(test_support::general_midi_bank());
  rig.command(Command::UseGm{0, 0});
  keys.try_push(event({0x93, 60, 100}));
  keys.try_push(event({0x90, 64, 100}));
  keys.try_push(event({0x80, 64, 0}));
  rig.render(128);
  EXPECT_EQ(rig.state().gm->held()[0], std::uint64_t{1} << 60);
  EXPECT_EQ(rig.state().gm->held()[1], std::uint64_t{1}) << "the note-off of 64 waits for the next buffer";
  EXPECT_EQ(latency_records(rig.drain_reports()), 2u);
  rig.render(128);
  EXPECT_EQ(rig.state().gm->held()[0], std::uint64_t{1} << 60);
  EXPECT_EQ(rig.state().gm->held()[1], 0u);
  EXPECT_EQ(rig.state().synth.active_voices(), 0u);
  keys.try_push(event({0xB0, 123, 0}));
  rig.render(128);
  EXPECT_EQ(rig.state().gm->held()[0], 0u);
  EXPECT_EQ(rig.state().gm->held()[1], 0u);
}

TEST(RenderCallback, TheHeardClockAndTheMeterFollowEachBuffer) {
  AudioRig rig;
  const auto clock = rig.state().clock;
  const auto meter = rig.state().meter;
  rig.command(Command::Play{2.0});
  rig.command(Command::NoteOn{69, 127});
  const auto before = Clock::now();
  rig.render(480, 2, std::chrono::milliseconds(20));
  Clock::time_point heard;
  {
    auto published = clock->state.lock();
    ASSERT_TRUE(published && (*published)->heard);
    heard = *(*published)->heard;
    EXPECT_EQ((*published)->seconds, 2.0) << "the position before the buffer";
    EXPECT_TRUE((*published)->playing);
  }
  EXPECT_GE(heard, before + std::chrono::milliseconds(20));
  EXPECT_NEAR(*clock->project_time_at(heard + std::chrono::milliseconds(500)), 2.5, 1e-9);

  const auto levels = meter->look(AudioRig::rate, 32);
  EXPECT_EQ(levels.peak_left, peak(rig.out));
  EXPECT_EQ(levels.peak_right, levels.peak_left);
  EXPECT_GT(levels.peak_left, 0.0f);
}

TEST(RenderCallback, SteadyStateAllocatesAndFreesNothing) {
  AudioRig rig;
  Players players;
  auto keys = add_midi_input(rig);
  rig.hand_over_font(test_support::general_midi_bank());  // the first buffer takes it
  auto [monitor_in, monitor_out] = make_ring<input::StereoFrame>(4096);
  rig.state().monitor = std::move(monitor_out);
  players.send(rig, players.make(3, true));
  rig.command(Command::Play{0.0});
  rig.render(128);

  std::vector<float> out(2 * 128);
  std::vector<project::ProjectUpdate> updates;
  for (int i = 0; i < 4; ++i) {
    updates.emplace_back(project::ProjectUpdate::Player{players.make(3, true)});
    updates.emplace_back(project::ProjectUpdate::Notes{project::NoteList({{0.0, 48, 100}, {5.0, 48, 0}}), 0});
  }
  const Command commands[] = {Command{Command::NoteOn{60, 100}}, Command{Command::SetMasterVolume{0.9f}},
                              Command{Command::SetLaneMix{0, 0.8f, 0.1f, false, false}},
                              Command{Command::UseGm{1, 0}},   Command{Command::NoteOn{64, 100}},
                              Command{Command::SetPreset{2}},  Command{Command::NoteOff{60}},
                              Command{Command::SetSend{0, 0, 0.5f}}, Command{Command::Play{0.25}}};
  std::size_t allocations = 0;
  for (int buffer = 0; buffer < 64; ++buffer) {
    if (buffer % 8 == 0 && !updates.empty()) {
      rig.updates.try_push(std::move(updates.back()));
      updates.pop_back();
    }
    rig.commands.try_push(commands[buffer % std::size(commands)]);
    keys.try_push(event({0x90, static_cast<std::uint8_t>(50 + buffer % 12), 100}));
    keys.try_push(event({0x80, static_cast<std::uint8_t>(50 + (buffer + 6) % 12), 0}));
    for (int i = 0; i < 128; ++i) monitor_in.try_push(input::StereoFrame{0.1f, 0.1f});
    {
      test_support::AllocGuard guard;
      audio::render_buffer(*rig.audio, out, std::chrono::milliseconds(5), 2, AudioRig::rate);
      allocations += guard.count();
    }
    rig.drain_retired();  // freed here, off the audio thread
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(peak(out), 0.0f);
  const auto reports = rig.drain_reports();
  EXPECT_EQ(reports.size() - latency_records(reports), 65u) << "one status record per buffer";
  EXPECT_GT(latency_records(reports), 0u);
}
