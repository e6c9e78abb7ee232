// midi: the MIDI input hub. The thread "midi-hub" keeps the machine's MIDI inputs connected,
// feeding each one's messages to the render callback (`MidiInputQueue`, 1024 events) and to the
// pages (`MonitorQueue`, 256 events, drained by the server's `forward_midi`). `MidiAccess` holds
// the policy state that pages and the desktop shell share with the hub: who claims MIDI, which
// inputs share, which are busy or waiting, and the hub's wake-up.
//
// Threads: the hub thread; the MIDI layer's callback thread pushes into the rings; `MidiAccess`
// operations from any thread (each field under its own lock).
//
// Inputs that open for two programs at once are held all the time; those that open for one at a
// time only while a page claims MIDI. The result of that test is kept per input name for the life
// of the process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "device/midi_events.hpp"
#include "midi/midi_ports.hpp"
#include "base/spsc_ring.hpp"

namespace native_engine::audio {
class AudioState;
}

namespace native_engine::midi {

class MidiAccess {
public:
  // Adds (on) or removes the page; wakes the hub when the set changed. A broken lock: nothing.
  void claim(std::uint64_t page, bool on);
  // Wakes the hub when it has stored its wake-up sender.
  void rescan();
  // The stored sharing-test result of an input.
  std::optional<bool> shares(const std::string& name);
  // True while any page claims MIDI.
  bool wanted();
  // Copies of the lists; empty when their lock is marked broken.
  std::vector<std::string> busy();
  std::vector<std::string> waiting();
  // What the shell lists: the connected names, then the waiting and the busy ones with a remark.
  std::vector<std::string> describe(std::span<const std::string> connected);

private:
  friend class Hub;  // the hub thread writes the lists and stores its wake-up sender
  Guarded<std::set<std::uint64_t>> claimers_;     // pages that claim MIDI
  Guarded<std::map<std::string, bool>> shares_;   // sharing-test result per input, written once
  Guarded<std::vector<std::string>> busy_;        // inputs another program holds
  Guarded<std::vector<std::string>> waiting_;     // exclusive inputs left to other programs
  Guarded<std::optional<Sender<bool>>> wake_;     // the hub's wake-up; none before `spawn_hub`
};

// The hub's own state and its passes; `spawn_hub` runs one on "midi-hub", tests drive `pass`.
class Hub {
public:
  Hub(std::shared_ptr<midi_ports::PortLayer> ports, std::shared_ptr<Guarded<audio::AudioState>> audio,
      std::shared_ptr<Guarded<std::vector<MonitorQueue>>> monitors,
      std::shared_ptr<Guarded<std::vector<std::string>>> inputs, std::shared_ptr<MidiAccess> access,
      std::shared_ptr<std::atomic<std::uint64_t>> hello_generation);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Looks at the inputs once: opens, closes, tests and publishes as the rules say.
  void pass();
  // Passes forever: one at once, then one after each wake-up or a second without one.
  [[noreturn]] void run(Receiver<bool> wake);
  // Stores the hub's wake-up sender, dropping one that was there.
  static void store_wake(MidiAccess& access, Sender<bool> sender);

private:
  struct Open;
  void close(const std::string& name);
  bool open(const midi_ports::Port& port);

  std::shared_ptr<midi_ports::PortLayer> ports_;
  std::shared_ptr<Guarded<audio::AudioState>> audio_;
  std::shared_ptr<Guarded<std::vector<MonitorQueue>>> monitors_;
  std::shared_ptr<Guarded<std::vector<std::string>>> inputs_;
  std::shared_ptr<MidiAccess> access_;
  std::shared_ptr<std::atomic<std::uint64_t>> hello_generation_;
  std::map<std::string, std::unique_ptr<Open>> open_inputs_;
  std::set<std::string> failed_inputs_;  // names whose last open attempt failed
};

// The sharing test: opens the port twice at once. None when even the first open fails (another
// program holds it or it is gone), false when only the first opens, true when both do.
std::optional<bool> opens_twice(midi_ports::PortLayer& ports, const midi_ports::Port& port);

// What the layer's callback does with one message of an open input: stamps it and pushes it into
// both rings, each on its own (a full ring loses the event for that ring only).
struct InputRings {
  RingProducer<MidiEvent> render;    // 1024, for the render callback
  RingProducer<MonitorEvent> pages;  // 256, for the pages
};
void on_input(std::span<const std::uint8_t> bytes, void* rings) noexcept;

// Starts "midi-hub" over the machine's MIDI ports after storing its wake-up sender in `access`. Ends the program when the
// thread cannot be created.
void spawn_hub(std::shared_ptr<Guarded<audio::AudioState>> audio,
               std::shared_ptr<Guarded<std::vector<MonitorQueue>>> monitors,
               std::shared_ptr<Guarded<std::vector<std::string>>> inputs, std::shared_ptr<MidiAccess> access,
               std::shared_ptr<std::atomic<std::uint64_t>> hello_generation);

// "ORVALUNE_ENGINE_LOG_MIDI" is set, not empty and not "0"; read once per process.
bool log_enabled();
// The same rule for one value of the variable (null: unset; text that is not UTF-8: off).
bool log_switch(const char* value);

// A readable text of one message ("note on C4 (60) vel 100"); the empty text for no bytes.
std::string describe(std::span<const std::uint8_t> bytes);
// "C-1" for 0, "C4" for 60, "G9" for 127.
std::string note_name(std::uint8_t note);

}  // namespace native_engine::midi
