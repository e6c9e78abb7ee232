// The MIDI side of an engine in the test process over a private JACK server, as a page sees it: a
// device's notes reach the pages. (The whole program over JACK is app_midi_test.cpp.)
#include "midi/midi.hpp"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include "support/jack_server.hpp"
#include "support/page_until.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

using namespace native_engine;
using Bytes = std::vector<std::uint8_t>;
using test_support::Page;
using test_support::read_hello_with;
using test_support::read_until;
using test_support::ServedEngine;

test_support::EngineOptions local_page(std::optional<std::string> virtual_midi = "0") {
  return test_support::local_dev({.virtual_midi = std::move(virtual_midi)});
}

// A program's MIDI output is found by the hub, connected (it shares, so no page has to claim
// MIDI), listed in hello, and its notes reach the pages; unplugged, it leaves the list.
TEST(MidiOverJack, ADevicesNotesReachThePages) {
  test_support::JackServer server;
  auto device = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "probe");
  device->openVirtualPort("Probe Keys");
  ServedEngine served(local_page());
  Page page(served.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(read_hello_with(page, R"("midiInputs":["probe:Probe Keys"],"midiBusy":[],"midiWaiting":[])"));

  // JACK connects the hub's input at its own pace: the note goes again until it arrives.
  Bytes note{0x90, 64, 90};
  auto midi = read_until(
      page, [](const std::string& text) { return text.starts_with(R"({"type":"midi")"); },
      [&] { device->sendMessage(&note); });
  EXPECT_EQ(midi, R"({"type":"midi","input":"probe:Probe Keys","bytes":[144,64,90],"projectTime":null})");
  EXPECT_GE(served.shared().notes_seen.load(), 1u);
  {
    auto last = served.shared().last_note.lock();
    ASSERT_TRUE(last && **last);
    EXPECT_EQ((**last)->input, "probe:Probe Keys");
    EXPECT_EQ((**last)->pitch, 64);
  }

  device.reset();
  EXPECT_TRUE(read_hello_with(page, R"("midiInputs":[],)"));
}

}  // namespace
