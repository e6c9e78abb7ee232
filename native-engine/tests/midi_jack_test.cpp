// The MIDI side of a whole engine over a private JACK server, as a page and other programs see it:
// a device's notes reach the pages, and a page's notes reach other programs through the engine's
// own keyboard port.
#include "midi.hpp"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <mutex>

#include "support/jack_server.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"
#include "virtual_midi.hpp"

namespace {

using namespace native_engine;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using test_support::Page;
using test_support::ServedEngine;

test_support::EngineOptions local_page(std::optional<std::string> virtual_midi = "0") {
  return {.dev_origins = "http://localhost:5173\n", .virtual_midi = std::move(virtual_midi)};
}

// Reads the page's messages until one satisfies `wanted`, doing `between` every 200 ms; none when
// nothing did within the deadline. The engine's stats arrive ten times a second, so reads return.
template <class Wanted, class Between>
std::optional<std::string> read_until(Page& page, Wanted&& wanted, Between&& between,
                                      std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = Clock::now() + deadline;
  auto next = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= next) {
      between();
      next = Clock::now() + std::chrono::milliseconds(200);
    }
    auto text = page.read();
    if (!text) return std::nullopt;
    if (wanted(*text)) return text;
  }
  return std::nullopt;
}
std::optional<std::string> read_hello_with(Page& page, const std::string& part) {
  return read_until(
      page, [&](const std::string& text) { return text.starts_with(R"({"type":"hello")") && text.contains(part); },
      [] {});
}

// A program that reads the engine's keyboard port and keeps what arrives.
class KeyboardReader {
public:
  KeyboardReader() : in_(RtMidi::UNIX_JACK, "reader") {
    for (unsigned i = 0; i < in_.getPortCount(); ++i)
      if (virtual_midi::is_own_port(in_.getPortName(i))) found_ = i;
    if (!found_) return;
    in_.setCallback(
        [](double, std::vector<unsigned char>* message, void* self_pointer) {
          auto& self = *static_cast<KeyboardReader*>(self_pointer);
          std::lock_guard guard(self.lock_);
          self.heard_.emplace_back(message->begin(), message->end());
        },
        this);
    in_.openPort(*found_);
  }
  ~KeyboardReader() {
    in_.cancelCallback();
    in_.closePort();
  }
  bool found() const { return found_.has_value(); }
  bool heard(const Bytes& message) {
    std::lock_guard guard(lock_);
    return std::ranges::find(heard_, message) != heard_.end();
  }

private:
  RtMidiIn in_;
  std::optional<unsigned> found_;
  std::mutex lock_;  // guards heard_
  std::vector<Bytes> heard_;
};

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
