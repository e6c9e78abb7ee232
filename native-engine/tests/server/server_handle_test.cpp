/*
 * Calls an engine's `handle`, and the audio and recorder functions beside it, directly from the
 * test, with no page or socket between. The outcome is then read from the places a message can
 * reach: the command ring towards the audio thread, the requests to the audio host, the guarded
 * shared state, the preference files and the hello counter. The fixture takes the reading end of
 * both queues, so nothing acts on a command or request, and a test that needs an open device
 * writes that record itself. Reading a queue empties it, which is why the tests drain it between
 * steps and compare whole lists. Locks are marked broken and the host is hung up on purpose, to
 * pin down which steps still happen after a failure.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "support/engine_taps.hpp"
#include "support/fake_midi_ports.hpp"
#include "support/scoped_env.hpp"
#include "support/test_engine.hpp"

namespace {

namespace server = native_engine::server;
using native_engine::audio::HostRequest;
using native_engine::protocol::ClientMessage;
using native_engine::synth::Command;
using Open = HostRequest::OpenOutput;
using OpenIn = HostRequest::OpenInput;

// A started engine whose command ring nobody else drains and whose audio-host requests arrive at
// the test.
class Hub : public ::testing::Test {
protected:
  // The engine has to settle before its queues are taken over, so that its own start-up work is
  // not mistaken for the effect of a message. A fatal assertion here makes GoogleTest skip the
  // test body, so no test runs with the command ring still being drained elsewhere.
  void SetUp() override {
    ASSERT_TRUE(engine_.settled());
    audio_.emplace(shared());
    ASSERT_TRUE(audio_->held());
    host_.emplace(shared());
  }

  server::Shared& shared() { return engine_.shared(); }
  // Tests compare this counter with an earlier reading and never with a fixed number, since its
  // value after start-up is not part of what they check.
  std::uint64_t hello() { return shared().pages.hello_generation->load(); }
  // Empties the ring as it reads, so a second call returns only what was queued since the first. A
  // test that forgets to drain sees old commands in its next count.
  std::vector<Command> queued() { return audio_->take(); }
  std::vector<HostRequest> asked() { return host_->take(); }
  void hang_up_host() { host_->hang_up(); }
  // The first star unwraps the result of `lock`, the second reaches the guarded value, and the
  // return copies it, so the lock is free again before the next `handle`. The tests that mark a
  // lock broken do not read through it afterwards.
  server::Settings settings() { return **shared().settings.lock(); }
  // A missing file gives "(no file)" and an empty one gives "", so a preference that was never
  // saved can be told from one that was cleared. Binary mode keeps the bytes exactly as written.
  std::string preference(const char* name) {
    std::ifstream in(engine_.folders().config() / "Orvalune" / name, std::ios::binary);
    if (!in) return "(no file)";
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Makes the audio input look open on that device, as the audio host records it.
  void input_opened(std::string device) {
    // Opens no device. The test plays the host's part here, because the requests end in the tap
    // and nothing would otherwise fill in this record, which the recorder compares against when it
    // decides whether to ask the host again.
    native_engine::input::InputInfo info;
    info.name = std::move(device);
    info.sample_rate = 48000;
    **shared().recorder.input->info.lock() = std::move(info);
  }
  // Changes two fields in place and leaves the rest of the record as the engine set it. An empty
  // device name with 0 frames stands for an output that never opened.
  void output_opened(std::string device, std::uint32_t frames) {
    auto info = shared().audio.info->lock();
    (*info)->device = std::move(device);
    (*info)->frames = frames;
  }

  // The declaration order matters: both taps are built from the running engine's shared state, so
  // they are optionals filled in `SetUp`, and being declared later they are destroyed before the
  // engine.
  test_support::TestEngine engine_;
  std::optional<test_support::HeldAudio> audio_;
  std::optional<test_support::HostTap> host_;
};

// A command of another kind makes `std::get` throw, which fails the test instead of reading the
// wrong member. The result refers into the command, so a temporary such as `queued().at(0)` may
// only be used within the same expression.
template <class K>
const K& as(const Command& command) {
  return std::get<K>(command.kind);
}

// Keeps only the error of an answer; `std::nullopt` means the message was accepted.
std::optional<std::string> error_of(server::Handled handled) { return handled.error; }
// Flattens a result to text, with "" for success, so an unexpected success shows up as a plain
// mismatch against the wanted message.
std::string failure(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

// ---- notes ----

TEST_F(Hub, NotesAreClampedThenPlayedOnTheKeyboardPortAndQueued) {
  // The fake port takes the place of the keyboard's connection and records the raw bytes sent to
  // it, so the test can compare the MIDI output with the queued commands.
  auto ports = std::make_shared<test_support::FakeMidiPorts>();
  **shared().keyboard.parts->connection.lock() = std::move(*ports->open_virtual_output("Orvalune Keyboard", "test"));
  // Pitch is limited to 127 and velocity to the range 1 to 127. The lower bound matters because
  // MIDI reads a note-on with velocity 0 as a note-off. The first row sends {200, 0}, which is
  // queued as pitch 127 with velocity 1 and leaves the port as 0x90, 127, 1.
  struct Case {
    std::uint8_t pitch, velocity, played_pitch, played_velocity;
  } cases[] = {{200, 0, 127, 1}, {60, 200, 60, 127}, {0, 1, 0, 1}, {127, 127, 127, 127}};
  std::vector<std::vector<std::uint8_t>> expected_sent;
  for (const auto& c : cases) {
    const auto before = hello();
    EXPECT_EQ(error_of(shared().handle({ClientMessage::NoteOn{c.pitch, c.velocity}})), std::nullopt);
    const auto commands = queued();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<Command::NoteOn>(commands[0]).pitch, c.played_pitch) << int(c.pitch);
    EXPECT_EQ(as<Command::NoteOn>(commands[0]).velocity, c.played_velocity) << int(c.velocity);
    const auto last = **shared().last_note.lock();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->input, "Orvalune");
    EXPECT_EQ(last->pitch, c.played_pitch);
    EXPECT_EQ(last->velocity, c.played_velocity);
    // A played note leaves the hello alone, although it updates the last note and the count of
    // notes seen.
    EXPECT_EQ(hello(), before);
    expected_sent.push_back({0x90, c.played_pitch, c.played_velocity});
  }
  EXPECT_EQ(shared().notes_seen.load(), std::size(cases));

  EXPECT_EQ(error_of(shared().handle({ClientMessage::NoteOff{200}})), std::nullopt);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::AllNotesOff{}})), std::nullopt);
  const auto commands = queued();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(as<Command::NoteOff>(commands[0]).pitch, 127);
  EXPECT_TRUE(std::holds_alternative<Command::AllNotesOff>(commands[1].kind));
  // Note-off 200 is limited to 127 just as the note-on was, so it ends the key that really
  // sounded. The second entry is control change 123 (0x7B), MIDI's all-notes-off. Comparing the
  // full list afterwards also proves the order and that nothing extra was sent.
  expected_sent.push_back({0x80, 0x7F, 0x00});
  expected_sent.push_back({0xB0, 0x7B, 0x00});
  EXPECT_EQ(ports->sent(), expected_sent);
  EXPECT_EQ(shared().notes_seen.load(), std::size(cases));  // note-offs are not counted
}

TEST_F(Hub, NotesAreLoggedOnlyWhileMidiLoggingIsOn) {
  test_support::ScopedEnv logging("ORVALUNE_ENGINE_LOG_MIDI", "1");
  if (!native_engine::midi::log_enabled()) GTEST_SKIP() << "MIDI logging was settled off earlier in this process";
  testing::internal::CaptureStdout();
  shared().handle({ClientMessage::NoteOn{200, 0}});
  shared().handle({ClientMessage::NoteOff{60}});
  shared().handle({ClientMessage::AllNotesOff{}});
  const auto out = testing::internal::GetCapturedStdout();
  // The log shows the note as played, not as sent: {200, 0} appears as pitch 127 with velocity 1.
  // The test searches for whole lines within the output instead of comparing all of it, so other
  // lines may stand around them.
  EXPECT_NE(out.find("[browser] " + native_engine::midi::describe(std::vector<std::uint8_t>{0x90, 127, 1}) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[browser] " + native_engine::midi::describe(std::vector<std::uint8_t>{0x80, 60, 0}) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[browser] all notes off\n"), std::string::npos) << out;
}

// ---- the instrument and its settings ----

TEST_F(Hub, InstrumentChoicesQueueTheirCommandThenShowInTheSettings) {
  auto before = hello();
  EXPECT_EQ(error_of(shared().handle({ClientMessage::UseGm{200, 5}})), std::nullopt);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::UseGm{3, 128}})), std::nullopt);
  auto commands = queued();
  ASSERT_EQ(commands.size(), 2u);
  // Program 200 is limited to 127, and bank 5 becomes 0 while bank 128 in the next message is
  // kept. The settings then hold only the later choice, {3, 128}, but the hello moves once for
  // each of the two messages.
  EXPECT_EQ(as<Command::UseGm>(commands[0]).program, 127);
  EXPECT_EQ(as<Command::UseGm>(commands[0]).bank, 0);
  EXPECT_EQ(as<Command::UseGm>(commands[1]).program, 3);
  EXPECT_EQ(as<Command::UseGm>(commands[1]).bank, 128);
  EXPECT_EQ(settings().gm, (std::pair<std::uint8_t, std::uint16_t>{3, 128}));
  EXPECT_EQ(hello(), before + 2);

  // A preset makes the built-in synth the instrument again.
  before = hello();
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetPreset{"bell"}})), std::nullopt);
  commands = queued();
  ASSERT_EQ(commands.size(), 1u);
  // A preset travels and is stored as its index, not its name; "bell" is index 5.
  EXPECT_EQ(as<Command::SetPreset>(commands[0]).index, 5u);
  EXPECT_EQ(settings().preset, 5u);
  EXPECT_EQ(settings().gm, std::nullopt);
  EXPECT_EQ(hello(), before + 1);

  // Unknown names are answered with the name as sent and change nothing.
  for (const char* name : {"Bell", "", "bell "}) {
    // Names must match exactly: a capital letter or a trailing space is enough to miss. The
    // refusal comes before anything is queued, so the ring, the settings and the hello stay as
    // they were.
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetPreset{name}})), "No preset \"" + std::string(name) + "\"");
  }
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(settings().preset, 5u);
  EXPECT_EQ(hello(), before + 1);
}

TEST_F(Hub, VolumeIsClampedAndMovesNoHello) {
  // Volume is limited to 0 through 1, so 1.7 and infinity both become 1 and -3 becomes 0. The
  // exact float comparison holds because the result is either a bound or the sent value unchanged.
  struct Case {
    float sent, kept;
  } cases[] = {{1.7f, 1.0f}, {-3.0f, 0.0f}, {0.25f, 0.25f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  const auto before = hello();
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetVolume{c.sent}})), std::nullopt);
    const auto commands = queued();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<Command::SetVolume>(commands[0]).volume, c.kept) << c.sent;
    EXPECT_EQ(settings().volume, c.kept) << c.sent;
  }
  EXPECT_EQ(hello(), before);
}

TEST_F(Hub, MidiThroughMovesTheHelloOnlyWhenItChanges) {
  // The rows run in order on one engine and each depends on the state the last one left. The first
  // moves nothing because the switch starts on. A command is queued in all four rows, even when
  // the value stays the same.
  struct Case {
    bool enabled;
    int moves;
  } cases[] = {{true, 0}, {false, 1}, {false, 0}, {true, 1}};
  for (const auto& c : cases) {
    const auto before = hello();
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetMidiThrough{c.enabled}})), std::nullopt);
    const auto commands = queued();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<Command::SetMidiThrough>(commands[0]).enabled, c.enabled);
    EXPECT_EQ(settings().midi_through, c.enabled);
    EXPECT_EQ(hello(), before + c.moves) << c.enabled;
  }
}

TEST_F(Hub, ABrokenSettingsLockSkipsOnlyTheSettingsStep) {
  shared().settings.mark_broken();
  struct Case {
    ClientMessage message;
    int moves;
  };
  // Presets and GM choices move the hello without needing the settings. The through switch moves
  // it only on a change, and with the settings out of reach no change can be seen: turning it off
  // would normally move the hello by 1, but here moves it by 0.
  Case cases[] = {{{ClientMessage::SetPreset{"pad"}}, 1},
                  {{ClientMessage::UseGm{1, 0}}, 1},
                  {{ClientMessage::SetMidiThrough{false}}, 0},
                  {{ClientMessage::SetVolume{0.5f}}, 0}};
  // The rows are taken by reference from a named array so that each message can be moved out of it
  // into `handle`.
  for (auto& c : cases) {
    const auto before = hello();
    EXPECT_EQ(error_of(shared().handle(std::move(c.message))), std::nullopt);
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(hello(), before + c.moves);
  }
}

// ---- transport and lanes ----

TEST_F(Hub, PlayStartsAtZeroOrLaterAndStopQueuesStop) {
  // The NaN row is there because NaN compares false with any number, so whether a simple limit
  // catches it depends on the order of its operands. It must come out as 0, as -2.5 does.
  struct Case {
    double from, position;
  } cases[] = {{-2.5, 0.0}, {std::nan(""), 0.0}, {3.25, 3.25}, {0.0, 0.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(shared().handle({ClientMessage::Play{c.from}})), std::nullopt);
    const auto commands = queued();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(as<Command::Play>(commands[0]).position, c.position) << c.from;
  }
  EXPECT_EQ(error_of(shared().handle({ClientMessage::Stop{}})), std::nullopt);
  const auto commands = queued();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Command::Stop>(commands[0].kind));
}

TEST_F(Hub, LiveAndMonitorLanesNameTheFirstMatchingLaneOfTheStoredProject) {
  native_engine::project::ProjectSpec stored;
  // "keys" stands at positions 1 and 3, so index 1 in the table below proves that the first match
  // wins. "Keys" finds nothing, because the comparison minds capitals.
  for (const char* id : {"drums", "keys", "bass", "keys"}) stored.lanes.emplace_back().id = id;
  struct Case {
    std::optional<std::string> lane;
    std::optional<std::uint16_t> index;
  } cases[] = {{"keys", 1}, {"bass", 2}, {"Keys", std::nullopt}, {"nowhere", std::nullopt}, {std::nullopt, std::nullopt}};

  // Without a stored project no lane is found, but the name is kept for the next player.
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetLiveLane{"keys"}})), std::nullopt);
  EXPECT_EQ(as<Command::SetLiveLane>(queued().at(0)).lane, std::nullopt);
  EXPECT_EQ((*shared().project.routing.lock())->live_lane, std::optional<std::string>("keys"));

  **shared().project.document.lock() = stored;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetLiveLane{c.lane}})), std::nullopt);
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetMonitorLane{c.lane}})), std::nullopt);
    const auto commands = queued();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(as<Command::SetLiveLane>(commands[0]).lane, c.index) << c.lane.value_or("none");
    EXPECT_EQ(as<Command::SetMonitorLane>(commands[1]).lane, c.index) << c.lane.value_or("none");
    // A copy, so that the lock is released before the next round calls `handle` again. The name is
    // stored as sent even when no lane matches it: "nowhere" queues no index but stays in the
    // routing, and `std::nullopt` clears both choices.
    const auto routing = **shared().project.routing.lock();
    EXPECT_EQ(routing.live_lane, c.lane);
    EXPECT_EQ(routing.monitor_lane, c.lane);
  }

  // Broken locks: the project's finds no lane, the routing's skips storing; the command still goes.
  shared().project.document.mark_broken();
  shared().project.routing.mark_broken();
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetLiveLane{"keys"}})), std::nullopt);
  EXPECT_EQ(as<Command::SetLiveLane>(queued().at(0)).lane, std::nullopt);
}

// ---- kinds served elsewhere, and the virtual port switch ----

// The engine itself (no page) holds no MIDI claim and no site: its claims change nothing, a take
// it does not have is refused, and a job it is handed is answered as failed and never runs.
TEST_F(Hub, TheEngineItselfClaimsNothingAndRunsNoJob) {
  const auto before = hello();
  // A named array rather than a braced list in the loop, because elements of an initializer list
  // are const and could not be moved into `handle`.
  ClientMessage claims[] = {{ClientMessage::ClaimMidi{}}, {ClientMessage::ReleaseMidi{}}};
  for (auto& message : claims) {
    const auto handled = shared().handle(std::move(message));
    EXPECT_EQ(handled.error, std::nullopt);
    EXPECT_FALSE(handled.rebuild);
  }
  EXPECT_EQ(shared().handle({ClientMessage::FetchTake{"take-1"}}).error, "No take take-1");
  auto ticket = std::make_unique<native_engine::jobs::JobTicket>();
  ticket->kind = "mix";
  // The refusal has to show in three places: no job is handed back for the caller to run, the
  // reply carries the failed state, and the job list stays empty. The ticket is moved in, so it is
  // gone from this test after the call.
  const auto handled = shared().handle({ClientMessage::RunJob{std::move(ticket)}});
  EXPECT_FALSE(handled.job);
  ASSERT_TRUE(handled.reply);
  EXPECT_TRUE(handled.reply->contains(R"("state":"failed")")) << *handled.reply;
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(hello(), before);
  EXPECT_TRUE(shared().jobs.list().empty());
}

TEST_F(Hub, SwitchingTheVirtualPortMovesTheHello) {
  const auto before = hello();
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetVirtualMidi{false}})), std::nullopt);
  EXPECT_EQ(hello(), before + 1);
  EXPECT_TRUE(queued().empty());
}

// A plug-in's control side with nothing behind it: only its identity matters to the window request.
class IdleControl : public native_engine::plugins::PluginControl {
public:
  // These overrides give the emptiest answers their types allow. The `{}` returned by `set_state`
  // is a success, since a default-built `std::expected<void, ...>` holds a value and no error.
  std::vector<native_engine::plugins::ParamInfo> params() override { return {}; }
  void set_param(std::uint32_t, float) override {}
  std::optional<std::vector<std::uint8_t>> state() override { return std::nullopt; }
  std::expected<void, std::string> set_state(std::span<const std::uint8_t>) override { return {}; }
  std::optional<Size> embed_view(void*) override { return std::nullopt; }
  void release_view() override {}
};

TEST_F(Hub, PluginWindowsOpenThroughTheInstalledOpener) {
  const auto control = std::make_shared<IdleControl>();
  (**shared().project.controls.lock())["instrument:keys"] = control;
  const auto window = [&](const char* key) {
    return error_of(shared().handle({ClientMessage::OpenPluginWindow{key, "Keys — Synth"}}));
  };
  // Two checks run in a fixed order: first whether the project has a plug-in under that key, then
  // whether an opener is installed. The second call passes the first check and stops at the
  // second.
  EXPECT_EQ(window("instrument:drums"), "No plugin instrument:drums in the project");
  EXPECT_EQ(window("instrument:keys"), "Plugin windows open in the Orvalune app");

  // The opener installed next keeps a reference to this local list, while the engine outlives the
  // test body, so windows may only be requested while the body runs.
  std::vector<std::pair<std::shared_ptr<native_engine::plugins::PluginControl>, std::string>> opened;
  **shared().window_opener.lock() = [&](std::shared_ptr<native_engine::plugins::PluginControl> c, std::string title) {
    opened.emplace_back(std::move(c), std::move(title));
  };
  EXPECT_EQ(window("instrument:keys"), std::nullopt);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, control);
  EXPECT_EQ(opened[0].second, "Keys — Synth");

  shared().window_opener.mark_broken();
  EXPECT_EQ(window("instrument:keys"), "The engine is not running");
  EXPECT_EQ(window("instrument:drums"), "No plugin instrument:drums in the project");  // the lookup comes first
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(queued().empty());
}

// ---- the command ring ----

TEST_F(Hub, AFullRingAnswersBusyAndLeavesTheStateAsItWas) {
  // Fills the ring to its capacity: 1024 commands are accepted with nobody draining, and the next
  // is refused. `Stop` suits this because the settings compared below are not touched by it.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(error_of(shared().handle({ClientMessage::Stop{}})), std::nullopt) << i;
  const auto hello_before = hello();
  const auto settings_before = settings();
  const std::string busy = "The engine is busy; try again";

  // These kinds queue first and record only on success, so a refusal must leave the preset,
  // volume, through switch, GM choice and hello untouched. A page told "busy" can then simply send
  // the message again.
  ClientMessage settled_kinds[] = {{ClientMessage::SetPreset{"lead"}}, {ClientMessage::SetVolume{0.1f}},
                                   {ClientMessage::SetMidiThrough{false}}, {ClientMessage::UseGm{9, 128}},
                                   {ClientMessage::Play{1.0}}, {ClientMessage::Stop{}}, {ClientMessage::NoteOff{60}},
                                   {ClientMessage::AllNotesOff{}}};
  for (auto& message : settled_kinds) EXPECT_EQ(error_of(shared().handle(std::move(message))), busy);
  EXPECT_EQ(hello(), hello_before);
  const auto after = settings();
  EXPECT_EQ(after.preset, settings_before.preset);
  EXPECT_EQ(after.volume, settings_before.volume);
  EXPECT_EQ(after.midi_through, settings_before.midi_through);
  EXPECT_EQ(after.gm, settings_before.gm);

  // The note is seen and the lane chosen before queueing, so both stay even when the ring is full.
  EXPECT_EQ(error_of(shared().handle({ClientMessage::NoteOn{64, 90}})), busy);
  EXPECT_EQ((*shared().last_note.lock())->value().pitch, 64);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetMonitorLane{"vocals"}})), busy);
  EXPECT_EQ((*shared().project.routing.lock())->monitor_lane, std::optional<std::string>("vocals"));

  // Once the audio thread takes the commands, the ring has room again.
  EXPECT_EQ(queued().size(), 1024u);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetPreset{"lead"}})), std::nullopt);
  EXPECT_EQ(settings().preset, 3u);
}

TEST_F(Hub, ABrokenCommandLockAnswersNotRunning) {
  shared().audio.commands.mark_broken();
  const auto before = hello();
  ClientMessage messages[] = {{ClientMessage::SetPreset{"keys"}}, {ClientMessage::UseGm{0, 0}},
                              {ClientMessage::NoteOn{60, 100}}, {ClientMessage::Play{0.0}},
                              {ClientMessage::SetLiveLane{std::nullopt}}};
  // The answer differs from that of a full ring. `UseGm{0, 0}` is among the messages, so an empty
  // GM choice in the settings afterwards shows that a failed queueing stores nothing here either.
  for (auto& message : messages) EXPECT_EQ(error_of(shared().handle(std::move(message))), "The engine is not running");
  EXPECT_EQ(hello(), before);
  EXPECT_EQ(settings().gm, std::nullopt);
}

// ---- the output ----

TEST_F(Hub, BufferSizeIsClampedSavedAndAskedFor) {
  output_opened("Speakers", 256);
  // The size is limited to 16 through 4096 frames, and the limited value is both saved and asked
  // for: 0 gives 16, and 100000 gives 4096. The device comes from the output record, so a new size
  // does not move the sound to another device.
  struct Case {
    std::uint32_t sent, kept;
    const char* saved;
  } cases[] = {{0, 16, "16"}, {100000, 4096, "4096"}, {512, 512, "512"}};
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetBuffer{c.sent}})), std::nullopt);
    EXPECT_EQ(preference("buffer-frames"), c.saved);
    EXPECT_EQ(asked(), (std::vector<HostRequest>{{Open{"Speakers", c.kept}}})) << c.sent;
  }
  EXPECT_EQ(server::load_preferred_frames(), 512u);
}

TEST_F(Hub, OutputRestartsKeepWhatIsNotNamed) {
  output_opened("Speakers", 16);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetExclusiveOutput{true}})), std::nullopt);
  EXPECT_EQ(preference("exclusive-output"), "1");
  EXPECT_TRUE(server::load_exclusive_output());
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetExclusiveOutput{false}})), std::nullopt);
  EXPECT_EQ(preference("exclusive-output"), "0");
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetOutputDevice{"Headphones"}})), std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(shared().audio.reopen_output());
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[audio] asked to restart — opening the output again\n"), std::string::npos) << out;
  EXPECT_TRUE(shared().audio.choose_output(std::nullopt));
  EXPECT_TRUE(shared().audio.choose_output("Line out"));
  // The record says 16 frames, yet all six requests ask for 32, so the size is not copied from the
  // record. The reopen names "Speakers" although "Headphones" was asked for just before, because
  // the record changes only when an output really opens. Only the reopen carries `Reopen::always`,
  // and choosing `std::nullopt` names no device instead of keeping the current one.
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{Open{"Speakers", 32}},
                                               {Open{"Speakers", 32}},
                                               {Open{"Headphones", 32}},
                                               {Open{"Speakers", 32, native_engine::audio::Reopen::always}},
                                               {Open{std::nullopt, 32}},
                                               {Open{"Line out", 32}}}));
  EXPECT_EQ(preference("buffer-frames"), "(no file)");  // only setBuffer keeps a size

  // Before any output opened there is no device to keep: the system default is asked for.
  output_opened("", 0);
  EXPECT_TRUE(shared().audio.reopen_output());
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{Open{std::nullopt, 32, native_engine::audio::Reopen::always}}}));
}

TEST_F(Hub, ABrokenOutputRecordFallsBackToTheDefaults) {
  output_opened("Speakers", 512);
  shared().audio.info->mark_broken();
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetExclusiveOutput{true}})), std::nullopt);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::SetBuffer{64}})), std::nullopt);
  EXPECT_TRUE(shared().audio.choose_output("Speakers"));
  // Without the record, the first two requests cannot keep "Speakers" and name no device, while
  // the last names the one it was given. Sizes still follow the saved preference: 32 while none is
  // saved, exactly 64 for `SetBuffer{64}`, and 128 for the device choice made after 64 was saved.
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{Open{std::nullopt, 32}}, {Open{std::nullopt, 64}}, {Open{"Speakers", 128}}}));
}

TEST_F(Hub, EveryHostRequestAnswersNotRunningOnceTheHostIsGone) {
  const std::string not_running = "The engine is not running";
  const auto check_all = [&](const char* why) {
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetBuffer{128}})), not_running) << why;
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetExclusiveOutput{true}})), not_running) << why;
    EXPECT_EQ(error_of(shared().handle({ClientMessage::SetOutputDevice{"Speakers"}})), not_running) << why;
    EXPECT_EQ(error_of(shared().handle({ClientMessage::OpenInput{std::nullopt}})), not_running) << why;
    EXPECT_EQ(error_of(shared().handle({ClientMessage::CloseInput{}})), not_running) << why;
    EXPECT_EQ(failure(shared().audio.reopen_output()), not_running) << why;
    EXPECT_EQ(failure(shared().audio.choose_output(std::nullopt)), not_running) << why;
    EXPECT_EQ(shared().recorder.input_request(7, {server::InputRequest::Open{"Mic"}}), not_running) << why;
    EXPECT_EQ(shared().recorder.input_request(7, {server::InputRequest::Close{}}), not_running) << why;
    EXPECT_EQ(failure(shared().recorder.test_input(true)), not_running) << why;
    // Puts the test flag back by hand so that the second pass starts like the first. While an
    // input test runs, a page's close asks nothing of the host, so a flag left on would keep that
    // call from answering "not running".
    shared().recorder.input->testing.store(false);
  };
  hang_up_host();
  check_all("the host ended");
  shared().audio.host.mark_broken();
  check_all("the host lock is broken");
  // The files change all the same.
  EXPECT_EQ(preference("buffer-frames"), "128");
  EXPECT_EQ(preference("exclusive-output"), "1");
}

// ---- the input ----

TEST_F(Hub, TheInputStaysOpenUntilItsLastHolderLetsGo) {
  const std::uint64_t a = 3, b = 4;
  EXPECT_EQ(shared().recorder.input_request(a, {server::InputRequest::Open{}}), std::nullopt);
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{OpenIn{std::nullopt}}}));
  // Without this record the input would still count as closed, and the second page's open would
  // ask the host again.
  input_opened("Mic");
  EXPECT_EQ(shared().recorder.input_request(b, {server::InputRequest::Open{}}), std::nullopt);
  EXPECT_EQ(shared().recorder.input_request(a, {server::InputRequest::Close{}}), std::nullopt);
  EXPECT_TRUE(asked().empty());  // the open input served b, and b still holds it
  shared().recorder.release_input(a);     // a let go already
  EXPECT_TRUE(asked().empty());
  shared().recorder.release_input(b);
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{HostRequest::CloseInput{}}}));
  EXPECT_TRUE((*shared().recorder.input->holders.lock())->empty());
}

TEST_F(Hub, OpeningMovesTheInputOnlyToAnotherWantedDevice) {
  // The wanted device is the page's own choice, else the saved preference, else none in
  // particular. The host is asked when the input is closed, or when a wanted name differs from the
  // open one. With "Mic" open and "Line in" preferred, a page without a choice moves the input to
  // "Line in", but a page that asks for "Mic" leaves it. Names are compared exactly, so "mic"
  // counts as another device.
  struct Case {
    std::optional<std::string> open;       // the device of the open input; none: closed
    std::optional<std::string> preferred;  // the saved preference
    std::optional<std::string> asked;      // the page's device
    std::vector<HostRequest> expected;
  } cases[] = {
      {"Mic", std::nullopt, std::nullopt, {}},
      {"Mic", std::nullopt, "Mic", {}},
      {"Mic", std::nullopt, "mic", {{OpenIn{"mic"}}}},
      {"Mic", "Line in", std::nullopt, {{OpenIn{"Line in"}}}},
      {"Mic", "Line in", "Mic", {}},
      {std::nullopt, std::nullopt, std::nullopt, {{OpenIn{std::nullopt}}}},
      {std::nullopt, "Line in", std::nullopt, {{OpenIn{"Line in"}}}},
      {std::nullopt, "Line in", "Mic", {{OpenIn{"Mic"}}}},
  };
  // Page 1 holds the input from the first row on and opens it again in the later ones, so the
  // table also shows that a repeated open by a holder still moves the device when it should.
  for (const auto& c : cases) {
    **shared().recorder.input->info.lock() = std::nullopt;
    if (c.open) input_opened(*c.open);
    **shared().recorder.input->preferred.lock() = c.preferred;
    EXPECT_EQ(shared().recorder.input_request(1, {server::InputRequest::Open{c.asked}}), std::nullopt);
    EXPECT_EQ(asked(), c.expected) << c.open.value_or("closed") << " / " << c.preferred.value_or("none") << " / "
                                   << c.asked.value_or("none");
  }
}

TEST_F(Hub, OpenAndCloseThroughHandleHoldNoPage) {
  EXPECT_EQ(error_of(shared().handle({ClientMessage::OpenInput{"Mic"}})), std::nullopt);
  input_opened("Mic");
  EXPECT_TRUE((*shared().recorder.input->holders.lock())->empty());
  EXPECT_EQ(error_of(shared().handle({ClientMessage::CloseInput{}})), std::nullopt);
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{OpenIn{"Mic"}}, {HostRequest::CloseInput{}}}));

  // A page that held the input and leaves still closes it.
  EXPECT_EQ(shared().recorder.input_request(9, {server::InputRequest::Open{}}), std::nullopt);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::OpenInput{std::nullopt}})), std::nullopt);
  shared().recorder.release_input(9);
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{HostRequest::CloseInput{}}}));
}

TEST_F(Hub, TheInputTestKeepsTheInputUntilItEnds) {
  **shared().recorder.input->preferred.lock() = "USB Mic";
  auto before = hello();
  EXPECT_TRUE(shared().recorder.test_input(true));
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{OpenIn{"USB Mic"}}}));
  EXPECT_EQ(hello(), before + 1);
  input_opened("USB Mic");

  // While the test runs no page closes the input.
  EXPECT_EQ(shared().recorder.input_request(2, {server::InputRequest::Open{}}), std::nullopt);
  // The page stops being a holder here even though the input stays open. That is why ending the
  // test further down finds no holder left and closes the input.
  EXPECT_EQ(shared().recorder.input_request(2, {server::InputRequest::Close{}}), std::nullopt);
  EXPECT_TRUE(asked().empty());

  // Turning it on again with the input open asks nothing; off closes it when no page holds it.
  before = hello();
  EXPECT_TRUE(shared().recorder.test_input(true));
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(shared().recorder.test_input(false));
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{HostRequest::CloseInput{}}}));
  EXPECT_TRUE(shared().recorder.test_input(false));  // already off: nothing to close
  EXPECT_TRUE(asked().empty());
  // Three calls, three moves: on again, off, and off once more. The hello moves even for the calls
  // that changed nothing.
  EXPECT_EQ(hello(), before + 3);

  // With a page holding the input, the end of the test leaves it open.
  EXPECT_TRUE(shared().recorder.test_input(true));
  EXPECT_EQ(shared().recorder.input_request(5, {server::InputRequest::Open{}}), std::nullopt);
  EXPECT_TRUE(shared().recorder.test_input(false));
  EXPECT_TRUE(asked().empty());
}

TEST_F(Hub, ThePreferredInputIsSavedAndMovesAnOpenInput) {
  auto before = hello();
  shared().recorder.set_preferred_input("USB Mic");
  EXPECT_EQ(preference("input-device"), "USB Mic");
  EXPECT_EQ(server::load_preferred_input(), "USB Mic");
  EXPECT_EQ(**shared().recorder.input->preferred.lock(), "USB Mic");
  EXPECT_TRUE(asked().empty());  // nothing is open, so nothing moves
  EXPECT_EQ(hello(), before + 1);

  input_opened("Mic");
  shared().recorder.set_preferred_input("Line in");
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{OpenIn{"Line in"}}}));
  shared().recorder.set_preferred_input(std::nullopt);
  // Clearing the preference leaves an empty file instead of removing it, and loading reads that
  // back as no preference.
  EXPECT_EQ(preference("input-device"), "");
  EXPECT_EQ(server::load_preferred_input(), std::nullopt);
  EXPECT_EQ(**shared().recorder.input->preferred.lock(), std::nullopt);
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{OpenIn{std::nullopt}}}));  // the host keeps the open input
  EXPECT_EQ(hello(), before + 3);

  // A broken preference lock still saves the file; a gone host is not reported.
  shared().recorder.input->preferred.mark_broken();
  hang_up_host();
  shared().recorder.set_preferred_input("Mic");
  EXPECT_EQ(preference("input-device"), "Mic");
  // The hello moves even though both the stored preference and the host were out of reach, because
  // the file did change.
  EXPECT_EQ(hello(), before + 4);
}

TEST_F(Hub, ABrokenHoldersLockClosesOnEveryClose) {
  input_opened("Mic");
  EXPECT_EQ(shared().recorder.input_request(1, {server::InputRequest::Open{}}), std::nullopt);
  shared().recorder.input->holders.mark_broken();
  EXPECT_EQ(shared().recorder.input_request(1, {server::InputRequest::Open{}}), std::nullopt);
  // Page 2 never opened the input, yet its close goes to the host: without the holders nobody can
  // tell whether another page still needs it. The release below takes the other side and asks
  // nothing, so exactly one close is expected.
  EXPECT_EQ(shared().recorder.input_request(2, {server::InputRequest::Close{}}), std::nullopt);
  shared().recorder.release_input(1);  // no holders known: nothing to release
  EXPECT_EQ(asked(), (std::vector<HostRequest>{{HostRequest::CloseInput{}}}));
}

}  // namespace

// The keys a page holds are its own: allNotesOff from any page ends them all, so nothing is left
// to end when the page goes away; the engine's own notes are held by no page.
TEST_F(Hub, APageThatLeavesEndsOnlyTheKeysItStillHolds) {
  // The sender decides who owns a note. Messages without one come from the engine itself, so 62
  // below belongs to no page, while 61 and 200 belong to page 1.
  const server::From first{1, "http://localhost:5173"};
  EXPECT_EQ(error_of(shared().handle({ClientMessage::NoteOn{61, 90}}, first)), std::nullopt);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::AllNotesOff{}})), std::nullopt);
  EXPECT_EQ(error_of(shared().handle({ClientMessage::NoteOn{62, 90}})), std::nullopt);  // the engine's own
  EXPECT_EQ(error_of(shared().handle({ClientMessage::NoteOn{200, 90}}, first)), std::nullopt);  // plays 127
  // Drops the four commands queued so far, so that the next reading holds only what the page's
  // leaving causes.
  queued();
  shared().page_left(1);
  const auto ended = queued();
  ASSERT_EQ(ended.size(), 1u);
  // Of page 1's two keys, 61 was already ended by the all-notes-off, which came from another
  // sender. The key sent as 200 is held as 127, the pitch that was played, so the note-off reaches
  // the sounding note.
  EXPECT_EQ(as<Command::NoteOff>(ended[0]).pitch, 127);
  shared().page_left(1);
  EXPECT_TRUE(queued().empty()) << "ended once";
}
