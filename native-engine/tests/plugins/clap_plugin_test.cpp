/*
 * Drives a CLAP plug-in from load to teardown as the engine does, and checks the host services it
 * can call. A load goes from id to registry, creation, init, ports and activation; then notes and
 * parameter changes are queued, and process() starts the plug-in when needed, delivers the queues
 * and exchanges the audio. The expected values come from the fixture's record, which outlives the
 * single instances and shows the last block, while its call counters run on until a reset. The
 * last test leaves the plug-in out and calls the host's extension tables directly, against the
 * test event loop.
 */
#include "plugins/clap/plugin.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "../support/alloc_guard.hpp"
#include "clap_support.hpp"
#include "plugins/clap/host.hpp"
#include "plugins/clap/registry.hpp"
#include "poll_loop.hpp"

namespace clap = native_engine::plugins::clap;
using test_support::AllocGuard;
using test_support::gain_id;
using test_support::InstalledClapFixture;
using test_support::odd_id;
using test_support::sine_id;

namespace {

// Compared with fixture_event.type, so these must stay the event numbers of the CLAP interface.
constexpr std::uint16_t note_on = 0;
constexpr std::uint16_t note_off = 1;
constexpr std::uint16_t param_value = 5;

// A stereo block with both sides of equal length. The fill stands for what the lane already
// carries, so a test can tell whether the plug-in read, replaced or left it.
struct Block {
  explicit Block(std::size_t frames, float fill = 0) : left(frames, fill), right(frames, fill) {}
  std::vector<float> left;
  std::vector<float> right;
};

// The guard lives just for the call, so creating blocks and checking results may allocate while
// processing is watched.
void process(clap::ClapPlugin& plugin, Block& block) {
  AllocGuard no_allocation;
  plugin.process(block.left, block.right);
}

}  // namespace

TEST(ClapPluginLoad, EachFailingStepAnswersItsTextAndEndsWhatTheFactoryMade) {
  struct Case {
    const char* name;
    std::function<void(fixture_record&)> knob;
    std::string id;
    std::string text;
    int created;
    int destroyed;
  };
  // The two counts show how far a load came: 0, 0 means it ended before the factory gave an
  // instance, 1, 1 that the instance was made and destroyed again. A plug-in without a destroy
  // function gives 1, 0, and its "No destroy" is reported even when init or activate would have
  // answered false.
  const Case cases[] = {
      {"not clap", {}, "vst3:0123", "Not a CLAP id: vst3:0123", 0, 0},
      {"too short", {}, "clap", "Not a CLAP id: clap", 0, 0},
      {"unknown", {}, "clap:org.nobody", "The plugin org.nobody is not installed on this computer", 0, 0},
      {"no plug-in", [](auto& r) { r.create_answers_null = 1; }, sine_id,
       "org.orvalune.fixture.sine could not be created", 0, 0},
      {"init false", [](auto& r) { r.init_answers_false = 1; }, sine_id, "org.orvalune.fixture.sine would not start", 1, 1},
      {"activate false", [](auto& r) { r.activate_answers_false = 1; }, gain_id,
       "org.orvalune.fixture.gain would not run at 44100 Hz", 1, 1},
      {"no init", [](auto& r) { r.no_init = 1; }, sine_id, "No init", 1, 1},
      {"no activate", [](auto& r) { r.no_activate = 1; }, sine_id, "No activate", 1, 1},
      {"init false, no destroy", [](auto& r) { r.init_answers_false = r.no_destroy = 1; }, sine_id, "No destroy", 1, 0},
      {"activate false, no destroy", [](auto& r) { r.activate_answers_false = r.no_destroy = 1; }, sine_id, "No destroy",
       1, 0},
  };
  InstalledClapFixture fixture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the counters back to zero as well as the knobs, so created and destroyed count this
    // case alone.
    fixture.library().reset();
    if (c.knob) c.knob(fixture.record());
    auto plugin = clap::ClapPlugin::load(c.id, 44100);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error(), c.text);
    EXPECT_EQ(fixture.record().created, c.created);
    EXPECT_EQ(fixture.record().destroyed, c.destroyed);
    // Activation did not succeed in any case, so there is nothing to deactivate, even where
    // activate was called and answered false.
    EXPECT_EQ(fixture.record().deactivations, 0);
  }
}

TEST(ClapPluginLoad, AnIdWithANulCharacterIsRefused) {
  InstalledClapFixture fixture;
  // The length is needed: 12 characters, the NUL and 4 more make 17, while a plain literal would
  // end at the NUL.
  const std::string id("org.orvalune\0sine", 17);
  // With the id registered to a real library, the lookup could succeed, so the refusal below is
  // about the NUL and not about a plug-in that is not installed.
  if (auto held = clap::registry().lock()) (*held)->paths[id] = test_support::installed_fixture();
  auto plugin = clap::ClapPlugin::load("clap:" + id, 48000);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error(), "A bad plugin id");
  EXPECT_EQ(fixture.record().created, 0);
}

TEST(ClapPluginLoad, ALoadedPluginIsActivatedOnTheMainThreadAndTornDownWhenItsLastHolderGoes) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(sine_id, 48000);
  ASSERT_TRUE(plugin);
  const auto& r = fixture.record();
  EXPECT_EQ(plugin->info(),
            (native_engine::plugins::PluginInfo{sine_id, "Fixture Sine", "Orvalune Tests", "instrument", "clap"}));
  EXPECT_EQ(r.activated_rate, 48000.0);
  EXPECT_EQ(r.activated_min_frames, 1u);
  EXPECT_EQ(r.activated_max_frames, 4096u);
  EXPECT_EQ(r.main_in_init, 1);
  EXPECT_EQ(r.audio_in_init, 0);
  EXPECT_EQ(r.other_host_extension_is_null, 1);

  // Processing a block makes the plug-in start, which is why a stop is expected once the audio
  // side goes.
  Block block(64);
  process(*plugin, block);
  auto control = plugin->control();
  plugin.reset();
  // The audio side ends processing as the audio thread; the kept control holds the instance.
  EXPECT_EQ(r.stop_calls, 1);
  EXPECT_EQ(r.main_in_stop, 0);
  EXPECT_EQ(r.audio_in_stop, 1);
  EXPECT_EQ(r.destroyed, 0);
  // The control is the last holder now, so dropping it deactivates and destroys the instance. The
  // record can still be read, since it belongs to the library.
  control.reset();
  EXPECT_EQ(r.deactivations, 1);
  EXPECT_EQ(r.destroyed, 1);

  // A plug-in that never started processing is not stopped.
  auto idle = fixture.load(gain_id);
  idle.reset();
  EXPECT_EQ(r.stop_calls, 1);
  // The counters run over both instances: one destroyed above and the idle one here.
  EXPECT_EQ(r.destroyed, 2);
}

TEST(ClapPluginProcess, ParameterChangesComeBeforeNotesAllAtTheBlockStart) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(sine_id);
  ASSERT_TRUE(plugin);
  // The change is queued between two notes and must still come out first. Velocity 0 turns the
  // last note into a note-off; the others are scaled by 127, so 64 becomes 64/127, about 0.504.
  plugin->note(60, 127);
  plugin->control()->set_param(1, 99.5f);  // outside its range: passed on unchanged
  plugin->note(61, 64);
  plugin->note(60, 0);
  Block block(128);
  process(*plugin, block);

  const auto& r = fixture.record();
  ASSERT_EQ(r.event_count, 4u);
  const auto& change = r.events[0];
  EXPECT_EQ(change.type, param_value);
  EXPECT_EQ(change.param_id, 1u);
  EXPECT_EQ(change.value, 99.5);
  // In CLAP, -1 in these four fields is a wildcard: the change applies to the whole plug-in, not
  // to one note, port, channel or key.
  EXPECT_EQ(change.note_id, -1);
  EXPECT_EQ(change.port_index, -1);
  EXPECT_EQ(change.channel, -1);
  EXPECT_EQ(change.key, -1);
  struct Expected {
    std::uint16_t type;
    std::int16_t key;
    double velocity;
  };
  const Expected notes[] = {{note_on, 60, 1.0}, {note_on, 61, 64.0 / 127.0}, {note_off, 60, 0.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Index 0 holds the parameter change, so the notes begin at 1.
    const auto& seen = r.events[i + 1];
    EXPECT_EQ(seen.type, notes[i].type) << i;
    EXPECT_EQ(seen.key, notes[i].key) << i;
    EXPECT_EQ(seen.value, notes[i].velocity) << i;
    EXPECT_EQ(seen.note_id, -1);
    EXPECT_EQ(seen.port_index, 0);
    EXPECT_EQ(seen.channel, 0);
  }
  for (std::uint32_t i = 0; i < r.event_count; ++i) EXPECT_EQ(r.events[i].time, 0u);

  // The next block carries nothing new, and time moves on by the block.
  process(*plugin, block);
  EXPECT_EQ(r.event_count, 0u);
  // The position is that of the block's first frame: the first block began at 0, the second begins
  // after its 128 frames.
  EXPECT_EQ(r.steady_time, 128);
}

TEST(ClapPluginProcess, EachKindOfEventIsCappedAtFiveHundredAndTwelveABlock) {
  struct Case {
    const char* name;
    int notes;
    bool all_off;
    int changes;
    std::uint32_t delivered;
    std::uint64_t dropped_notes;
    std::uint64_t dropped_changes;
  };
  // Notes and changes have separate limits of 512. All notes off adds a note-off for each of 128
  // keys, so 500 notes make 628 events and 116 are dropped. Of 1100 changes the ring takes 1024;
  // 512 are delivered and 512 counted as dropped, while the 76 that did not enter are not counted.
  // With 520 of both kinds, 1024 events arrive and 8 of each are lost.
  const Case cases[] = {
      {"600 notes", 600, false, 0, 512, 88, 0},
      {"500 notes, all off", 500, true, 0, 512, 116, 0},
      {"all off alone", 0, true, 0, 128, 0, 0},
      {"700 changes", 0, false, 700, 512, 0, 188},
      {"1100 changes fill the ring of 1024", 0, false, 1100, 512, 0, 512},
      {"both kinds", 520, false, 520, 1024, 8, 8},
  };
  InstalledClapFixture fixture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, so its drop counters start at zero.
    auto plugin = fixture.load(sine_id);
    ASSERT_TRUE(plugin);
    // The keys run from 64 to 71, so a key from 0 to 11 further down can come only from
    // all_notes_off.
    for (int i = 0; i < c.notes; ++i) plugin->note(static_cast<std::uint8_t>(64 + i % 8), 100);
    if (c.all_off) plugin->all_notes_off();
    auto control = plugin->control();
    for (int i = 0; i < c.changes; ++i) control->set_param(0, static_cast<float>(i));
    Block block(32);
    process(*plugin, block);
    const auto& r = fixture.record();
    EXPECT_EQ(r.event_count, c.delivered);
    EXPECT_EQ(plugin->dropped_notes(), c.dropped_notes);
    EXPECT_EQ(plugin->dropped_param_changes(), c.dropped_changes);
    // The 500 note-ons take places 0 to 499, which leaves 512 - 500 = 12 places, 500 to 511, for
    // the note-offs.
    if (c.all_off && c.notes == 500) {
      // The note-offs that fit are those of keys 0 to 11.
      EXPECT_EQ(r.events[500].type, note_off);
      EXPECT_EQ(r.events[500].key, 0);
      EXPECT_EQ(r.events[511].key, 11);
    }
    // The ring was emptied: the next block has nothing.
    process(*plugin, block);
    // Surplus events are dropped in their own block; were they carried over, they would show up
    // here.
    EXPECT_EQ(r.event_count, 0u);
  }
}

TEST(ClapPluginProcess, APluginThatWillNotStartLeavesTheAudioAndKeepsWhatIsQueued) {
  InstalledClapFixture fixture;
  // Each block makes one attempt to start, so three blocks use up the refusals and the fourth gets
  // through.
  fixture.record().start_refusals = 3;
  auto plugin = fixture.load(gain_id);
  ASSERT_TRUE(plugin);
  auto control = plugin->control();
  control->set_param(0, 0.5f);
  for (int block = 0; block < 3; ++block) {
    // Three rounds of 200 make 600 notes. They gather across the refused blocks until 512 are
    // held, and the remaining 88 are dropped.
    for (int i = 0; i < 200; ++i) plugin->note(60, 90);
    Block audio(64, 0.25f);
    process(*plugin, audio);
    EXPECT_EQ(audio.left, std::vector<float>(64, 0.25f));
    EXPECT_EQ(audio.right, std::vector<float>(64, 0.25f));
  }
  const auto& r = fixture.record();
  // Three calls for three blocks: loading did not try to start the plug-in itself.
  EXPECT_EQ(r.start_calls, 3);
  EXPECT_EQ(r.process_calls, 0);
  EXPECT_EQ(r.main_in_start, 0);
  EXPECT_EQ(r.audio_in_start, 1);

  Block audio(64, 0.25f);
  process(*plugin, audio);
  EXPECT_EQ(r.start_calls, 4);
  ASSERT_EQ(r.event_count, 513u);  // the change, then the 512 notes that fitted
  EXPECT_EQ(r.events[0].type, param_value);
  EXPECT_EQ(plugin->dropped_notes(), 88u);
  // The gain of 0.5 queued before the refusals is in force: 0.25 * 0.5 = 0.125.
  EXPECT_EQ(audio.left, std::vector<float>(64, 0.125f));
  EXPECT_EQ(r.steady_time, 0);  // refused blocks did not count
}

TEST(ClapPluginProcess, AnEffectGetsTheBlockAsItsInputAndAnInstrumentNone) {
  InstalledClapFixture fixture;
  auto effect = fixture.load(gain_id);
  ASSERT_TRUE(effect);
  effect->control()->set_param(0, 2.0f);
  Block audio(16, 0.5f);
  // The sides differ in value and sign, so swapped or merged channels would show in the input and
  // output checks.
  audio.right.assign(16, -0.25f);
  process(*effect, audio);
  const auto& r = fixture.record();
  EXPECT_EQ(r.audio_inputs_count, 1u);
  EXPECT_EQ(r.input_channels, 2u);
  EXPECT_EQ(r.audio_outputs_count, 1u);
  EXPECT_EQ(r.first_input_left, 0.5f);
  EXPECT_EQ(r.first_input_right, -0.25f);
  EXPECT_EQ(audio.left, std::vector<float>(16, 1.0f));
  EXPECT_EQ(audio.right, std::vector<float>(16, -0.5f));

  auto instrument = fixture.load(sine_id);
  ASSERT_TRUE(instrument);
  instrument->note(69, 127);
  // The fill of 0.75 lies above the instrument's peak of 0.5, so lane audio left in or mixed into
  // the output would break the upper limit.
  Block sound(256, 0.75f);
  process(*instrument, sound);
  EXPECT_EQ(r.audio_inputs_count, 0u);
  EXPECT_EQ(r.audio_outputs_count, 1u);
  float peak = 0;
  for (float sample : sound.left) peak = std::max(peak, std::fabs(sample));
  EXPECT_GT(peak, 0.4f);  // one sine at velocity 1 and level 0.5
  EXPECT_LE(peak, 0.5f);
}

TEST(ClapPluginProcess, ALongBlockProcessesItsFirst4096FramesOnly) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(gain_id);
  ASSERT_TRUE(plugin);
  plugin->control()->set_param(0, 0.5f);
  // The 5000 frames exceed the 4096 the plug-in was activated for. Index 4095 is the last one
  // processed, and from 4096 on the samples keep their 1.0.
  Block audio(5000, 1.0f);
  process(*plugin, audio);
  EXPECT_EQ(fixture.record().frames, 4096u);
  for (std::size_t i : {std::size_t{0}, std::size_t{4095}}) EXPECT_EQ(audio.left[i], 0.5f) << i;
  for (std::size_t i : {std::size_t{4096}, std::size_t{4999}}) EXPECT_EQ(audio.right[i], 1.0f) << i;
  EXPECT_EQ(fixture.record().steady_time, 0);
  process(*plugin, audio);
  // Time advances by the frames processed, 4096, not by the 5000 handed in.
  EXPECT_EQ(fixture.record().steady_time, 4096);

  // Spans of different lengths: the shorter one sets the block.
  std::vector<float> left(10, 1.0f), right(6, 1.0f);
  plugin->process(left, right);
  EXPECT_EQ(fixture.record().frames, 6u);
  // Six frames were processed, so index 5 carries the gain of 0.5, still set from before, and
  // index 6 is untouched.
  EXPECT_EQ(left[5], 0.5f);
  EXPECT_EQ(left[6], 1.0f);
}

TEST(ClapPluginProcess, WhatThePluginLeavesUnwrittenKeepsTheLastBlock) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(odd_id);  // writes no output at all
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->info().kind, "effect");
  Block audio(8, 0.5f);
  process(*plugin, audio);
  // No earlier block has left any output here, so the result is silence; the input of 0.5 does not
  // pass through.
  EXPECT_EQ(audio.left, std::vector<float>(8, 0.0f));
}

TEST(ClapPluginThreads, TheThreadCheckAnswersForTheCallingThread) {
  InstalledClapFixture fixture;
  auto plugin = fixture.load(sine_id);
  ASSERT_TRUE(plugin);
  // Without a main-thread runner every thread outside processing counts as main.
  EXPECT_EQ(fixture.library().ask_main_thread(), 1);
  EXPECT_EQ(fixture.library().ask_audio_thread(), 0);
  // Starting at -1 keeps an answer that was not written apart from a real 0 or 1.
  int other_main = -1, other_audio = -1;
  std::thread other([&] {
    other_main = fixture.library().ask_main_thread();
    other_audio = fixture.library().ask_audio_thread();
  });
  // The join must come before the checks: it ends the other thread's writes to both variables.
  other.join();
  EXPECT_EQ(other_main, 1);
  EXPECT_EQ(other_audio, 0);

  // Inside processing, on whichever thread runs it, the answer is audio.
  std::thread audio([&] {
    Block block(32);
    plugin->process(block.left, block.right);
  });
  audio.join();
  const auto& r = fixture.record();
  EXPECT_EQ(r.main_in_start, 0);
  EXPECT_EQ(r.audio_in_start, 1);
  EXPECT_EQ(r.main_in_process, 0);
  EXPECT_EQ(r.audio_in_process, 1);
  // And the flag is cleared again after the call.
  EXPECT_EQ(fixture.library().ask_audio_thread(), 0);
}

// Real CLAP plug-ins describe their ports through "clap.audio-ports": every port is passed with its
// own channel count, the lane in the main ones. Without the extension the plain layout stays
// (the tests above).
TEST(ClapPluginPorts, AnInstrumentThatDeclaresAnInputGetsItSilentAndAMonoEffectTheLanesMean) {
  InstalledClapFixture fixture(test_support::ports_fixture());
  const auto& r = fixture.record();

  // The format's template instrument reads its stereo input; it gets one, of silence.
  auto instrument = fixture.load(test_support::template_id);
  ASSERT_TRUE(instrument);
  EXPECT_EQ(instrument->info().kind, "instrument");
  instrument->note(69, 127);
  Block sound(256, 0.75f);
  process(*instrument, sound);
  // The count is not reset between the two plug-ins, so the same check further down covers both.
  EXPECT_EQ(r.short_ports, 0);
  EXPECT_EQ(r.audio_inputs_count, 1u);
  EXPECT_EQ(r.input_port_channels[0], 2u);
  // The lane holds 0.75, so a zero here shows that the declared input gets a silent buffer of its
  // own, not the lane.
  EXPECT_EQ(r.first_input_left, 0.0f);
  EXPECT_EQ(r.first_input_right, 0.0f);
  float peak = 0;
  for (float sample : sound.left) peak = std::max(peak, std::fabs(sample));
  EXPECT_GT(peak, 0.4f);  // the sine alone: the lane's 0.75 never reached it
  EXPECT_LE(peak, 0.5f);
  EXPECT_EQ(sound.left, sound.right);

  // A mono effect hears the mean of left and right and is heard on both sides.
  auto effect = fixture.load(test_support::mono_id);
  ASSERT_TRUE(effect);
  effect->control()->set_param(0, 2.0f);
  Block audio(16, 0.5f);
  audio.right.assign(16, -0.25f);
  process(*effect, audio);
  EXPECT_EQ(r.short_ports, 0);
  EXPECT_EQ(r.audio_inputs_count, 1u);
  EXPECT_EQ(r.input_port_channels[0], 1u);
  EXPECT_EQ(r.output_port_channels[0], 1u);
  // The mean is (0.5 - 0.25) / 2 = 0.125. The gain of 2 makes it 0.25, which is written to both
  // sides.
  EXPECT_EQ(r.first_input_left, 0.125f);
  EXPECT_EQ(audio.left, std::vector<float>(16, 0.25f));
  EXPECT_EQ(audio.right, std::vector<float>(16, 0.25f));
}

TEST(ClapPluginPorts, PortsThatCannotBeGivenFailTheLoadBeforeActivation) {
  InstalledClapFixture fixture(test_support::ports_fixture());
  auto& r = fixture.record();
  struct Case {
    int get_fails;
    std::uint32_t channels;
    const char* error;
  };
  // Zero channels leaves the ports as the plug-in class declares them, so the first case fails on
  // the description alone; the second describes its ports but asks for 257 channels.
  const Case cases[] = {
      {1, 0, "org.orvalune.fixture.mono does not describe its audio ports"},
      {0, 257, "org.orvalune.fixture.mono declares more audio ports or channels than this host gives"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The reset works on the record in place, so r stays valid; it must come before the knobs are
    // set, or it would clear them.
    fixture.library().reset();
    r.ports_get_fails = c.get_fails;
    r.ports_channels = c.channels;
    auto refused = clap::ClapPlugin::load(test_support::mono_id, 48000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(r.activations, 0);
    // The ports are checked on an instance that already exists, so a refusal still has to destroy
    // it.
    EXPECT_EQ(r.destroyed, 1);
  }
}

// The host's side of the extensions a plug-in's editor asks for, called as a plug-in calls them.
TEST(ClapHost, DescriptorsAndTimersGoToTheEventLoopAndResizesNeedAnEditorWindow) {
  auto& loop = test_support::poll_loop();
  clap::Host host;
  const auto* record = host.record();
  using namespace native_engine::plugins::clap::abi;
  EXPECT_NE(clap::host_extension(record, thread_check_id), nullptr);
  EXPECT_EQ(clap::host_extension(record, params_id), nullptr);
  const auto* fds = static_cast<const clap_host_posix_fd_support*>(clap::host_extension(record, posix_fd_support_id));
  const auto* timers = static_cast<const clap_host_timer_support*>(clap::host_extension(record, timer_support_id));
  const auto* gui = static_cast<const clap_host_gui*>(clap::host_extension(record, gui_id));
  ASSERT_TRUE(fds && timers && gui);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The first two calls each spoil one argument, the descriptor and then the flags; the third,
  // with both good, is accepted.
  EXPECT_FALSE(fds->register_fd(record, -1, posix_fd_read));
  EXPECT_FALSE(fds->register_fd(record, ends[0], 0));
  EXPECT_TRUE(fds->register_fd(record, ends[0], posix_fd_read));
  EXPECT_FALSE(fds->register_fd(record, ends[0], posix_fd_read)) << "one registration per descriptor";
  // Changing the flags keeps the same registration, so the loop still counts one watch.
  EXPECT_TRUE(fds->modify_fd(record, ends[0], posix_fd_read | posix_fd_write));
  EXPECT_FALSE(fds->modify_fd(record, ends[1], posix_fd_read)) << "never registered";
  EXPECT_EQ(loop.watches(), 1u);
  EXPECT_TRUE(fds->unregister_fd(record, ends[0]));
  EXPECT_FALSE(fds->unregister_fd(record, ends[0]));
  EXPECT_EQ(loop.watches(), 0u);
  ::close(ends[0]);
  ::close(ends[1]);

  clap_id first = invalid_id, second = invalid_id;
  // The id is handed back through the pointer, so a timer without one is refused; it could not be
  // unregistered later. A period of 0 is accepted.
  EXPECT_FALSE(timers->register_timer(record, 10, nullptr));
  EXPECT_TRUE(timers->register_timer(record, 10, &first));
  EXPECT_TRUE(timers->register_timer(record, 0, &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(loop.timers(), 2u);
  EXPECT_TRUE(timers->unregister_timer(record, first));
  EXPECT_FALSE(timers->unregister_timer(record, first));
  EXPECT_EQ(loop.timers(), 1u);

  // A resize needs the window an editor sits in, and a size a window can have.
  EXPECT_FALSE(gui->request_resize(record, 300, 200));
  EXPECT_FALSE(gui->request_show(record));
  // The loop is shared, so the number of resizes so far is noted and compared instead of expecting
  // zero.
  const std::size_t resizes = loop.resizes().size();
  // The address is not a real window. It serves here because both sizes below are refused before a
  // resize reaches the loop.
  host.set_editor_window(reinterpret_cast<void*>(std::uintptr_t{0x1234}));
  EXPECT_FALSE(gui->request_resize(record, 0, 200));
  EXPECT_FALSE(gui->request_resize(record, 300, 100000));
  EXPECT_EQ(loop.resizes().size(), resizes);

  // A record that is not this host's answers nothing.
  clap_host foreign = *record;
  // The tables find their host through host_data, so a copy of the record without it belongs to no
  // host.
  foreign.host_data = nullptr;
  // A usable place for the id, so that the refusal comes from the record and not from a null
  // pointer as above.
  clap_id ignored = 0;
  EXPECT_FALSE(timers->register_timer(&foreign, 10, &ignored));
  EXPECT_FALSE(fds->register_fd(&foreign, 0, posix_fd_read));
}
