/*
 * Runs a MIDI hub one pass at a time, over fake ports or a private JACK server, and checks what
 * that pass logs, publishes and queues. A pass lists the inputs, tests one with no stored result
 * by connecting to it twice, and then holds, leaves or closes inputs according to that result and
 * the pages' claims. The fixture shares the published names, both sets of queues, the claims and a
 * change counter with the hub, so a test reads the effects there without a hub thread. The
 * remaining tests call the input callback, the claims object and the text functions directly.
 */
#include "midi/midi.hpp"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <thread>

#include "audio/audio.hpp"
#include "support/audio_rig.hpp"
#include "support/fake_midi_ports.hpp"
#include "support/jack_server.hpp"
#include "support/test_engine.hpp"

namespace {

using namespace native_engine;
using Bytes = std::vector<std::uint8_t>;

// A hub over a given port layer, with the lists it publishes into.
struct HubFixture {
  // The hub takes the shared objects declared below, so it must stay the last member: members are
  // built in the order they are declared, and a hub placed earlier would receive pointers that are
  // not built yet.
  explicit HubFixture(std::shared_ptr<midi_ports::PortLayer> layer)
      : hub(std::move(layer), audio, monitors, inputs, access, generation) {}

  // Returns a copy, so the lock is held just for this expression and a later pass can change the
  // list without touching the result.
  std::vector<std::string> published() { return **inputs->lock(); }
  std::vector<std::string> render_queues() {
    std::vector<std::string> names;
    for (const auto& queue : (*audio->lock())->midi_inputs) names.push_back(queue.name);
    return names;
  }
  std::vector<std::string> monitor_queues() {
    std::vector<std::string> names;
    for (const auto& queue : **monitors->lock()) names.push_back(queue.name);
    return names;
  }
  // The pass's standard output and standard error.
  std::pair<std::string, std::string> logged_pass() {
    // Both captures must be ended on every call, because GoogleTest allows one capture of each
    // stream at a time. Normal lines go to standard output and failed opens to standard error,
    // which is why the tests compare them apart.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    hub.pass();
    auto out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
  }

  std::shared_ptr<Guarded<audio::AudioState>> audio = test_support::make_audio_state();
  std::shared_ptr<Guarded<std::vector<midi::MonitorQueue>>> monitors =
      std::make_shared<Guarded<std::vector<midi::MonitorQueue>>>();
  std::shared_ptr<Guarded<std::vector<std::string>>> inputs = std::make_shared<Guarded<std::vector<std::string>>>();
  std::shared_ptr<midi::MidiAccess> access = std::make_shared<midi::MidiAccess>();
  // Goes up by one in a pass that changes a list (connected, waiting or busy) and stays put
  // otherwise, so tests can tell a change from a repeat.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  midi::Hub hub;
};

// The fake layer is made before the hub that uses it.
struct FakeLayer {
  std::shared_ptr<test_support::FakeMidiPorts> ports = std::make_shared<test_support::FakeMidiPorts>();
};
// Base order matters: FakeLayer is built first, so `ports` exists when HubFixture passes it to the
// hub. With the bases swapped the hub would get a pointer that is not built yet.
struct FakeHub : FakeLayer, HubFixture {
  FakeHub() : HubFixture(ports) {}
};

using Strings = std::vector<std::string>;

TEST(MidiHub, HoldsAnInputThatSharesWithoutAnyClaim) {
  FakeHub fixture;
  // The number is how many connections the fake port accepts at once. With 2 both test connections
  // succeed and the input counts as shared, with 1 the second fails, and with 0 even the first
  // does.
  fixture.ports->add_input("Keys", 2);
  auto [out, err] = fixture.logged_pass();
  EXPECT_EQ(out, "[midi] Keys shares with other apps\n[midi] Keys connected\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(fixture.access->shares("Keys"), true);
  EXPECT_EQ(fixture.published(), Strings{"Keys"});
  EXPECT_EQ(fixture.render_queues(), Strings{"Keys"});
  EXPECT_EQ(fixture.monitor_queues(), Strings{"Keys"});
  EXPECT_EQ(fixture.generation->load(), 1u);
  EXPECT_EQ(fixture.ports->open_count(0), 1);  // the test's two connections are closed again

  // Nothing changed: nothing is written and the counter stays.
  EXPECT_EQ(fixture.logged_pass().first, "");
  EXPECT_EQ(fixture.generation->load(), 1u);
}

TEST(MidiHub, ChangesNothingWithoutInputsOrWithOnlyItsOwnAndUnreadablePorts) {
  FakeHub fixture;
  fixture.hub.pass();
  // The first name belongs to the program's own keyboard port and the second cannot be read. Both
  // are skipped before any connection is tried, so neither is tested, held or listed as busy or
  // waiting.
  fixture.ports->add_input("orvalune-keyboard:Orvalune Keyboard", 2);
  fixture.ports->add_input(std::nullopt, 2);
  fixture.hub.pass();
  // A claim makes the hub open whatever it may, so this pass shows that the two ports are left out
  // for their names and not for want of a claim.
  fixture.access->claim(1, true);
  EXPECT_EQ(fixture.logged_pass().first, "");
  EXPECT_EQ(fixture.ports->attempts(0), 0);
  EXPECT_EQ(fixture.ports->attempts(1), 0);
  EXPECT_EQ(fixture.generation->load(), 0u);
  EXPECT_TRUE(fixture.published().empty());
  EXPECT_TRUE(fixture.access->busy().empty());
  EXPECT_TRUE(fixture.access->waiting().empty());
}

TEST(MidiHub, HoldsAOneAppInputOnlyWhileAPageClaimsMidi) {
  FakeHub fixture;
  fixture.ports->add_input("Pad", 1);
  auto [sender, receiver] = make_channel<bool>();
  // The wake-up has to be stored before the claims below, or they would have nothing to send. The
  // test then calls the passes itself where a running hub would answer the wake-up.
  midi::Hub::store_wake(*fixture.access, std::move(sender));

  EXPECT_EQ(fixture.logged_pass().first,
            "[midi] Pad opens for one app at a time: held only while a page uses MIDI\n");
  EXPECT_EQ(fixture.access->shares("Pad"), false);
  EXPECT_EQ(fixture.access->waiting(), Strings{"Pad"});
  EXPECT_TRUE(fixture.published().empty());
  // The waiting list alone changed here, and that is enough to move the counter. It then reaches 2
  // on connecting, 3 on letting go and 4 when the input is listed as waiting again.
  EXPECT_EQ(fixture.generation->load(), 1u);

  fixture.access->claim(9, true);
  EXPECT_TRUE(receiver.try_receive());  // the claim woke the hub
  EXPECT_EQ(fixture.logged_pass().first, "[midi] Pad connected\n");
  EXPECT_EQ(fixture.published(), Strings{"Pad"});
  EXPECT_TRUE(fixture.access->waiting().empty());
  EXPECT_EQ(fixture.generation->load(), 2u);

  // Giving up the last claim closes the input at the next pass and removes it from the published
  // list and both sets of queues together.
  fixture.access->claim(9, false);
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_EQ(fixture.logged_pass().first, "[midi] Pad left to other apps\n");
  EXPECT_TRUE(fixture.published().empty());
  EXPECT_TRUE(fixture.render_queues().empty());
  EXPECT_TRUE(fixture.monitor_queues().empty());
  EXPECT_TRUE(fixture.access->waiting().empty());  // listed again only from the next pass
  EXPECT_EQ(fixture.generation->load(), 3u);

  EXPECT_EQ(fixture.logged_pass().first, "");
  EXPECT_EQ(fixture.access->waiting(), Strings{"Pad"});
  EXPECT_EQ(fixture.ports->open_count(0), 0);
  EXPECT_EQ(fixture.generation->load(), 4u);
}

TEST(MidiHub, ListsAnInputAnotherAppHoldsAsBusyAndTestsItEveryPass) {
  FakeHub fixture;
  fixture.ports->add_input("Held", 0);
  // Without a claim a failed test is silent: the busy list is the only sign of it, and no sharing
  // result is stored.
  EXPECT_EQ(fixture.logged_pass(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(fixture.access->busy(), Strings{"Held"});
  EXPECT_EQ(fixture.access->shares("Held"), std::nullopt);
  fixture.hub.pass();
  // One attempt a pass: the test stops when its first connection fails. The counter stays at 1
  // after the second pass because the busy list is the same as before.
  EXPECT_EQ(fixture.ports->attempts(0), 2);
  EXPECT_EQ(fixture.generation->load(), 1u);

  // Once the other program lets go, the test gives a result and the busy list empties.
  fixture.ports->set_takes("Held", 2);
  EXPECT_EQ(fixture.logged_pass().first, "[midi] Held shares with other apps\n[midi] Held connected\n");
  EXPECT_TRUE(fixture.access->busy().empty());
  EXPECT_EQ(fixture.generation->load(), 2u);
}

TEST(MidiHub, ReportsARunOfFailedOpensOnceAndAgainAfterASuccess) {
  FakeHub fixture;
  fixture.ports->add_input("Busy", 0);
  // With a claim the hub goes on to open the input for real, and a failure of that open is written
  // to standard error. An unclaimed busy input writes nothing.
  fixture.access->claim(1, true);
  const std::string line = "[midi] could not open Busy (another app may hold it): the device is in use\n";
  EXPECT_EQ(fixture.logged_pass(), (std::pair<std::string, std::string>{"", line}));
  EXPECT_EQ(fixture.access->busy(), Strings{"Busy"});
  EXPECT_EQ(fixture.logged_pass().second, "");

  // One connection is enough now, so a single pass stores the one-app result and, as the claim
  // still stands, connects as well. That success ends the run of failures, so a later failure is
  // reported anew.
  fixture.ports->set_takes("Busy", 1);
  EXPECT_EQ(fixture.logged_pass().first,
            "[midi] Busy opens for one app at a time: held only while a page uses MIDI\n[midi] Busy connected\n");
  EXPECT_TRUE(fixture.access->busy().empty());

  // Unplugged, then back while another program holds it: the line comes again.
  fixture.ports->remove_input("Busy");
  EXPECT_EQ(fixture.logged_pass().first, "[midi] Busy disconnected\n");
  fixture.ports->add_input("Busy", 0);
  EXPECT_EQ(fixture.logged_pass().second, line);
}

TEST(MidiHub, ClosesAnUnpluggedInputAndDropsItsQueues) {
  FakeHub fixture;
  fixture.ports->add_input("A", 2);
  fixture.ports->add_input("B", 2);
  fixture.hub.pass();
  EXPECT_EQ(fixture.published(), (Strings{"A", "B"}));
  // Taken after the first pass so that the check below measures the removal alone, whatever the
  // connecting added.
  const auto moved = fixture.generation->load();

  fixture.ports->remove_input("A");
  EXPECT_EQ(fixture.logged_pass().first, "[midi] A disconnected\n");
  EXPECT_EQ(fixture.published(), Strings{"B"});
  EXPECT_EQ(fixture.render_queues(), Strings{"B"});
  EXPECT_EQ(fixture.monitor_queues(), Strings{"B"});
  EXPECT_EQ(fixture.generation->load(), moved + 1);

  // Back again: opened with the stored result, without a new test.
  fixture.ports->add_input("A", 2);
  EXPECT_EQ(fixture.logged_pass().first, "[midi] A connected\n");
  // Removing A moved B to place 0, so place 1 is the new A. Its single attempt is the real open; a
  // new sharing test would have added two more. The result is kept by name and outlives the
  // unplugging.
  EXPECT_EQ(fixture.ports->attempts(1), 1);
}

// A listing that fails says nothing about the inputs: a held one stays held and keeps playing
// into its queues; the next listing that works shows what really went.
TEST(MidiHub, KeepsItsInputsThroughAListingThatFails) {
  FakeHub fixture;
  fixture.ports->add_input("A", 2);
  fixture.hub.pass();
  const auto moved = fixture.generation->load();

  // A failed listing must not be read as an empty one. If it were, this pass would log a
  // disconnect, drop the queues and move the counter.
  fixture.ports->set_listing_fails(true);
  EXPECT_EQ(fixture.logged_pass(), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(fixture.published(), Strings{"A"});
  EXPECT_EQ(fixture.render_queues(), Strings{"A"});
  EXPECT_EQ(fixture.generation->load(), moved);
  EXPECT_EQ(fixture.ports->open_count(0), 1);

  fixture.ports->set_listing_fails(false);
  fixture.ports->remove_input("A");
  EXPECT_EQ(fixture.logged_pass().first, "[midi] A disconnected\n");
}

TEST(MidiHub, HoldsOneInputOfTwoWithTheSameName) {
  FakeHub fixture;
  // The first twin refuses every connection and the second takes two, so the hub has to go past
  // the failure to the next port of the same name.
  fixture.ports->add_input("Twin", 0);
  fixture.ports->add_input("Twin", 2);
  fixture.access->claim(1, true);
  // Captured only to keep the failed attempts' output out of the test log; its text is not
  // checked.
  testing::internal::CaptureStderr();
  fixture.hub.pass();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(fixture.published(), Strings{"Twin"});
  EXPECT_EQ(fixture.ports->open_count(1), 1);

  // While one is held the other is left alone.
  fixture.ports->set_takes("Twin", 2);
  const int before = fixture.ports->attempts(0);
  fixture.hub.pass();
  EXPECT_EQ(fixture.ports->attempts(0), before);
  EXPECT_EQ(fixture.render_queues(), Strings{"Twin"});
}

TEST(MidiHub, FeedsEachOpenInputsMessagesToBothQueues) {
  FakeHub fixture;
  fixture.ports->add_input("Keys", 2);
  fixture.hub.pass();
  const auto before = std::chrono::steady_clock::now();
  // The three messages cover the fixed event size of three bytes: a note fits exactly, the
  // five-byte system exclusive message is cut to F0 01 02 with length 3, and the two-byte program
  // change is padded with 0 and keeps length 2.
  fixture.ports->play(0, {0x90, 60, 100});
  fixture.ports->play(0, {0xF0, 1, 2, 3, 0xF7});
  fixture.ports->play(0, {0xC1, 5});

  const std::vector<std::pair<Bytes, std::uint8_t>> expected{
      {{0x90, 60, 100}, 3}, {{0xF0, 1, 2}, 3}, {{0xC1, 5, 0}, 2}};
  // Generic because the two queues carry different event types. It pops as it goes and ends by
  // requiring an empty queue, so a message queued twice fails as well.
  auto check = [&](auto& events) {
    for (const auto& [bytes, len] : expected) {
      auto event = events.try_pop();
      ASSERT_TRUE(event);
      EXPECT_EQ(Bytes(event->bytes.begin(), event->bytes.end()), bytes);
      EXPECT_EQ(event->len, len);
      EXPECT_GE(event->arrival, before);
    }
    EXPECT_FALSE(events.try_pop());
  };
  check((*fixture.audio->lock())->midi_inputs.at(0).events);
  check((**fixture.monitors->lock()).at(0).events);
}

TEST(MidiHub, AFullRingLosesTheEventForThatRingOnly) {
  // Both rings hold one event. The first message fills both, one is then emptied, and the second
  // fits only there. With `render_full` true, render still gives 1 while pages gives 2; with false
  // it is the other way round.
  for (const bool render_full : {true, false}) {
    auto [render_in, render_out] = make_ring<midi::MidiEvent>(1);
    auto [pages_in, pages_out] = make_ring<midi::MonitorEvent>(1);
    // The callback gets the write ends through this struct, while the test keeps the read ends to
    // look at each ring by itself.
    midi::InputRings rings{std::move(render_in), std::move(pages_in)};
    const Bytes first{0x90, 1, 1}, second{0x90, 2, 2};
    midi::on_input(first, &rings);
    if (render_full) (void)pages_out.try_pop();
    else (void)render_out.try_pop();
    midi::on_input(second, &rings);
    auto render = render_out.try_pop();
    auto pages = pages_out.try_pop();
    ASSERT_TRUE(render && pages);
    EXPECT_EQ(render->bytes[1], render_full ? 1 : 2) << render_full;
    EXPECT_EQ(pages->bytes[1], render_full ? 2 : 1) << render_full;
  }
}

TEST(MidiAccess, WakesTheHubOnlyWhenTheClaimsChange) {
  midi::MidiAccess access;
  access.claim(1, true);  // no wake-up stored yet: nothing to send, nothing fails
  access.claim(1, false);
  auto [sender, receiver] = make_channel<bool>();
  midi::Hub::store_wake(access, std::move(sender));
  // Only the first of these three calls changes the claims: the second repeats it, and the third
  // gives up a claim that 6 never made. One wake-up is therefore waiting, and the second receive
  // finds nothing.
  access.claim(5, true);
  access.claim(5, true);
  access.claim(6, false);
  EXPECT_TRUE(access.wanted());
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
  access.claim(5, false);
  EXPECT_FALSE(access.wanted());
  EXPECT_TRUE(receiver.try_receive());
  // Asking for a rescan wakes the hub even though the claims are unchanged.
  access.rescan();
  EXPECT_TRUE(receiver.try_receive());
}

TEST(MidiAccess, DescribesConnectedWaitingAndBusyInputs) {
  FakeHub fixture;
  fixture.ports->add_input("C", 1);
  fixture.ports->add_input("D", 0);
  fixture.hub.pass();
  // Connected names come from the caller and not from the hub, so these two need no port. The
  // waiting and busy inputs are added after them from what the pass stored: C accepts one
  // connection and nobody claims it, D accepts none.
  const Strings connected{"A", "B"};
  EXPECT_EQ(fixture.access->describe(connected),
            (Strings{"A", "B", "C (free for other apps)", "D (in use by another app)"}));
}

TEST(Midi, DescribesMessages) {
  // The low half of the first byte is the channel and does not show in the text. A note on with
  // velocity 0 reads as a note off, a missing data byte counts as 0, and bytes with no known
  // message are printed in hex. Pitch bend joins two 7-bit values, low one first, around 8192: 00
  // 40 gives 64 * 128 - 8192 = 0, and 7F 7F gives 16383 - 8192 = +8191.
  const std::vector<std::pair<Bytes, std::string>> cases{
      {{0x90, 0x3C, 0x64}, "note on C4 (60) vel 100"},
      {{0x9F, 0x3C, 0x00}, "note off C4 (60)"},
      {{0x80, 0x45, 0x40}, "note off A4 (69)"},
      {{0xA0, 0x3C, 0x20}, "poly pressure C4 = 32"},
      {{0xB0, 0x40, 0x7F}, "cc 64 = 127 (sustain)"},
      {{0xB3, 0x7B, 0x00}, "cc 123 = 0 (all notes off)"},
      {{0xB0, 0x02, 0x05}, "cc 2 = 5"},
      {{0xE0, 0x00, 0x40}, "pitch bend +0"},
      {{0xE0, 0x00, 0x00}, "pitch bend -8192"},
      {{0xE0, 0x7F, 0x7F}, "pitch bend +8191"},
      {{0xC5}, "program change 0"},
      {{0xD2, 0x33}, "pressure 51"},
      {{0xF8}, "f8"},
      {{0xF0, 0x7E, 0x7F}, "f0 7e 7f"},
      {{0x3C, 0x0A}, "3c 0a"},
      {{}, ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(midi::describe(bytes), text);
}

TEST(Midi, NamesNotes) {
  // The octave is note / 12 - 1, so 60 gives 5 - 1 = 4 and 0 gives -1. For 127, 127 / 12 is 10
  // with 7 left over, which is the G of octave 9.
  const std::vector<std::pair<std::uint8_t, std::string>> cases{
      {0, "C-1"}, {60, "C4"}, {61, "C#4"}, {69, "A4"}, {127, "G9"}};
  for (const auto& [note, name] : cases) EXPECT_EQ(midi::note_name(note), name);
}

TEST(Midi, LogSwitchReadsItsVariable) {
  // Unset, empty and exactly "0" mean off; "00" is other text and so means on. A lone 0xFF byte is
  // not valid UTF-8 and reads as off.
  const std::vector<std::pair<const char*, bool>> cases{
      {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}, {"\xff", false}};
  for (const auto& [value, on] : cases) EXPECT_EQ(midi::log_switch(value), on) << (value ? value : "(unset)");
}

// Over a private JACK server: a test client's virtual MIDI output is found, tested, connected, and
// its notes reach both of the input's queues.
TEST(MidiHub, ConnectsAJackMidiOutputAndQueuesItsNotes) {
  // Declared first so that it is destroyed last: the probe and the hub are both clients of this
  // server.
  test_support::JackServer server;
  auto probe = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "probe");
  probe->openVirtualPort("Probe Keys");

  HubFixture fixture(midi_ports::system_ports());
  auto [out, err] = fixture.logged_pass();
  EXPECT_EQ(out, "[midi] probe:Probe Keys shares with other apps\n[midi] probe:Probe Keys connected\n");
  EXPECT_EQ(fixture.published(), Strings{"probe:Probe Keys"});

  std::vector<std::uint8_t> note{0x90, 64, 90};
  std::optional<midi::MonitorEvent> heard;
  // JACK delivers at its next cycle; the note is sent again until it is heard.
  EXPECT_TRUE(test_support::eventually([&] {
    probe->sendMessage(&note);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Reading place 0 is valid because the pass above published exactly one input, and the queues
    // are made along with it.
    if (auto monitors = fixture.monitors->lock()) heard = (*monitors)->at(0).events.try_pop();
    return heard.has_value();
  }));
  ASSERT_TRUE(heard);
  // The span stops at `len`, since the array has three bytes whatever the message's length and any
  // rest is padding.
  EXPECT_EQ(midi::describe(std::span(heard->bytes.data(), heard->len)), "note on E4 (64) vel 90");
  // Several copies of the note may be queued by now. They are all the same, so it does not matter
  // which of them each queue gives first.
  auto played = (*fixture.audio->lock())->midi_inputs.at(0).events.try_pop();
  ASSERT_TRUE(played);
  EXPECT_EQ(played->bytes, heard->bytes);

  // Destroying the probe takes its port off the server, and the next pass then sees the input
  // gone.
  probe.reset();
  EXPECT_EQ(fixture.logged_pass().first, "[midi] probe:Probe Keys disconnected\n");
  EXPECT_TRUE(fixture.published().empty());
}

}  // namespace
