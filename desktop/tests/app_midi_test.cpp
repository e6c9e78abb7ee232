// MIDI through the whole desktop program over a private JACK server, with other programs on the
// same server: a page's notes come out of the engine's keyboard port, a device's notes reach the
// page and play, and the note latency the engine reports for device MIDI.
#include "support/running_app.hpp"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/jack_midi.hpp"
#include "support/jack_server.hpp"
#include "support/page_until.hpp"
#include "support/served_engine.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::eventually;
using test_support::JackMidiReader;
using test_support::JackProbe;
using test_support::JackServer;
using test_support::loudest;
using test_support::Page;
using test_support::playing;
using test_support::read_hello_with;
using test_support::read_until;
using test_support::RunningApp;

bool is_midi(const std::string& text) { return text.starts_with(R"({"type":"midi")"); }

// The "noteLatency" object of a `stats` message, as sent.
std::string latency_summary(const std::string& stats) {
  const auto start = stats.find(R"("noteLatency":)");
  if (start == std::string::npos) return {};
  const auto end = stats.find('}', start);
  return stats.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

// The count of the `stats` note latency summary, none in any other message.
std::optional<unsigned long long> latency_count(const std::string& text) {
  if (!text.starts_with(R"({"type":"stats")")) return std::nullopt;
  const std::string summary = latency_summary(text);
  const std::string_view key = R"("count":)";
  const auto at = summary.find(key);
  if (!summary.starts_with(R"("noteLatency":{)") || at == std::string::npos) return std::nullopt;
  const auto digits = at + key.size();
  const auto end = summary.find_first_not_of("0123456789", digits);
  if (end == digits || digits == summary.size()) return std::nullopt;
  return std::stoull(summary.substr(digits, end - digits));
}

// A program with a MIDI output, "probe:Probe Keys", that the engine's hub finds on the server.
std::unique_ptr<RtMidiOut> device_keys() {
  auto device = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "probe");
  device->openVirtualPort("Probe Keys");
  return device;
}

// A page plays notes; another program reads them from the engine's "Orvalune Keyboard" port:
// the note-on as the page sent it (a velocity of 0 sent as 1, a note-on still), then the note-off.
TEST(AppMidi, APagesNotesComeOutOfTheKeyboardPort) {
  SKIP_WITHOUT_APP();
  // JACK loses a cycle's MIDI when a client finishes it late; long cycles make that rare on a
  // loaded machine, and this test counts every message.
  JackServer server(48000, 4096);
  RunningApp running(std::map<std::string, std::string>{{"ORVALUNE_ENGINE_VIRTUAL_MIDI", "1"}});
  ASSERT_TRUE(running.listening) << running.process->account();
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  // The engine never takes its own port as an input.
  ASSERT_TRUE(read_hello_with(page, R"("midiInputs":[],)"));
  EXPECT_TRUE(running.process->out().contains("[midi] virtual output 'Orvalune Keyboard' ready"))
      << running.process->account();

  JackMidiReader reader("keyboard-reader");
  ASSERT_TRUE(eventually([&] { return reader.listen_to("Orvalune Keyboard") == 1; }, std::chrono::seconds(20)));
  // A connection is made at a cycle's start, which on a loaded machine can come well after the
  // connect returned: a note-off of pitch 0 is played until one arrives, then the reader starts anew.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(page.send(R"({"type":"noteOff","pitch":0})"));
    return reader.wait_for({0x80, 0, 0}, std::chrono::milliseconds(200));
  }, std::chrono::seconds(20)));
  reader.clear();

  struct Case {
    std::string message;
    Bytes heard;
  } cases[] = {
      {R"({"type":"noteOn","pitch":60,"velocity":100})", {0x90, 60, 100}},
      {R"({"type":"noteOff","pitch":60})", {0x80, 60, 0}},
      {R"({"type":"noteOn","pitch":62,"velocity":0})", {0x90, 62, 1}},
      {R"({"type":"noteOff","pitch":62})", {0x80, 62, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page.send(c.message));
    EXPECT_TRUE(reader.wait_for(c.heard, std::chrono::milliseconds(20000))) << c.message;
  }
  // In the order the page played them, nothing else in between. Warm-up note-offs sent before the
  // one that arrived can still be on their way when the reader starts anew: they are not the page's.
  std::vector<Bytes> expected;
  for (const auto& c : cases) expected.push_back(c.heard);
  auto heard = reader.heard();
  std::erase(heard, Bytes{0x80, 0, 0});
  EXPECT_EQ(heard, expected);
  running.process->end();
}

// A program's MIDI output is found and connected by the hub, its note reaches the page as a `midi`
// message and plays the instrument: a listener on the engine's audio outputs hears sound where
// there was silence. The page claims MIDI: on a loaded machine JACK may refuse the second client of
// the sharing test, and the input then counts as one that is held only while a page claims MIDI.
TEST(AppMidi, ADevicesNotesReachThePageAndPlay) {
  SKIP_WITHOUT_APP();
  JackServer server;
  auto device = device_keys();
  RunningApp running;
  ASSERT_TRUE(running.listening) << running.process->account();
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.send(R"({"type":"claimMidi"})"));
  ASSERT_TRUE(read_hello_with(page, R"("midiInputs":["probe:Probe Keys"],"midiBusy":[],"midiWaiting":[])"))
      << running.process->account();

  JackProbe listener("listener");
  ASSERT_TRUE(eventually([&] { return listener.listen_to("orvalune:") == 2; }, std::chrono::seconds(20)))
      << running.process->account();
  ASSERT_TRUE(listener.wait_for_frames(48000 / 4, std::chrono::milliseconds(20000)));
  EXPECT_EQ(loudest(listener.recorded(0)), 0.0f);
  listener.clear();

  // JACK connects the hub's input at its own pace: the note goes again until it arrives.
  Bytes note{0x90, 64, 100};
  auto midi = read_until(page, is_midi, [&] { device->sendMessage(&note); });
  EXPECT_EQ(midi, R"({"type":"midi","input":"probe:Probe Keys","bytes":[144,64,100],"projectTime":null})");
  ASSERT_TRUE(listener.wait_for_frames(48000 / 2, std::chrono::milliseconds(20000)));
  EXPECT_GT(loudest(listener.recorded(0)), 0.01f);
  EXPECT_GT(loudest(listener.recorded(1)), 0.01f);

  Bytes off{0x80, 64, 0};
  device->sendMessage(&off);
  running.process->end();
}

// The last `stats` with a note latency summary once its count reaches `target` or has not grown
// for three seconds (an overloaded JACK server without real-time scheduling skips a client's
// cycle now and then, and the MIDI of that cycle with it).
std::optional<std::string> settled_stats(Page& page, unsigned long long target) {
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> last;
  unsigned long long count = 0;
  auto grew = Clock::now();
  const auto settled = [&](const std::string& text) {
    if (auto seen = latency_count(text)) {
      if (*seen > count || !last) grew = Clock::now();
      count = *seen;
      last = text;
    }
    return count >= target || (last && Clock::now() - grew > std::chrono::seconds(3));
  };
  (void)read_until(page, settled, [] {});
  return last;
}

// The note latency the engine reports for device MIDI (the `stats` summary a page receives) over
// the JACK dummy server at 256 frames and 48 kHz. It prints the figure and how many of the notes
// were counted, and asserts only that the run's notes were reported; how large the latencies are
// depends on the machine.
TEST(AppMidi, PrintsTheNoteLatencyOfDeviceMidi) {
  SKIP_WITHOUT_APP();
  JackServer server(48000, 256);
  auto device = device_keys();
  RunningApp running(std::map<std::string, std::string>{{"ORVALUNE_ENGINE_FRAMES", "256"}});
  // Latencies are counted where notes sound: the output must play first.
  ASSERT_TRUE(playing(running));
  Page page(running.port);
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.send(R"({"type":"claimMidi"})"));
  ASSERT_TRUE(read_hello_with(page, R"("midiInputs":["probe:Probe Keys"],)")) << running.process->account();

  // The first note that arrives shows the input is connected (it may have gone more than once);
  // then a run of notes, one every 50 ms, each let go before the next.
  Bytes first{0x90, 60, 100}, first_off{0x80, 60, 0};
  ASSERT_TRUE(read_until(page, is_midi, [&] { device->sendMessage(&first); }));
  device->sendMessage(&first_off);
  const auto before = settled_stats(page, 1);
  ASSERT_TRUE(before) << "the connecting note's latency never came";
  const auto counted_before = *latency_count(*before);
  constexpr unsigned notes = 64;
  for (unsigned i = 0; i < notes; ++i) {
    Bytes on{0x90, static_cast<std::uint8_t>(48 + i % 24), 100}, off{0x80, on[1], 0};
    device->sendMessage(&on);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    device->sendMessage(&off);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto stats = settled_stats(page, counted_before + notes);
  ASSERT_TRUE(stats);
  const auto counted = *latency_count(*stats) - counted_before;
  EXPECT_GT(counted, 0u) << "no note of the run was reported; the program printed:\n" << running.process->account();
  std::cout << "[note latency] device MIDI over the JACK dummy server, 256 frames at 48 kHz, " << counted << " of "
            << notes << " notes counted: " << latency_summary(*stats) << "\n";
  ::testing::Test::RecordProperty("noteLatency", latency_summary(*stats));
  running.process->end();
}

}  // namespace
