// midi: the MIDI input hub. The thread "midi-hub" keeps the machine's MIDI inputs connected,
// feeding each one's messages to the render callback (`MidiInputQueue`, 1024 events) and to the
// pages (`MonitorQueue`, 256 events, drained by the server's `forward_midi`). `MidiAccess` holds
// the policy state that pages and the desktop shell share with the hub: who claims MIDI, which
// inputs share, which are busy or waiting, and the hub's wake-up.
//
// Threads: the hub thread; the MIDI layer's callback thread pushes into the rings; `MidiAccess`
// operations from any thread (each field under its own lock).
//
// Until the MIDI port layer is connected the hub thread only waits for wake-ups and opens no
// input, and `describe` spells every message in hexadecimal.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "channel.hpp"
#include "guarded.hpp"
#include "spsc_ring.hpp"

namespace native_engine::audio {
class AudioState;
}

namespace native_engine::midi {

// One live MIDI message, stamped on entry to the MIDI callback with the monotonic clock.
struct MidiEvent {
  std::chrono::steady_clock::time_point arrival{};
  std::array<std::uint8_t, 3> bytes{};  // places beyond `len` are 0
  std::uint8_t len = 0;                 // valid bytes, at most 3
};
// The same message as the pages receive it.
using MonitorEvent = MidiEvent;

// An input's queue for the render callback (kept in the audio state).
struct MidiInputQueue {
  std::string name;
  RingConsumer<MidiEvent> events;
};

// An input's queue for the pages (kept in `Shared.monitors`).
struct MonitorQueue {
  std::string name;
  RingConsumer<MonitorEvent> events;
};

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

// Starts "midi-hub" after storing its wake-up sender in `access`. Ends the program when the
// thread cannot be created.
void spawn_hub(std::shared_ptr<Guarded<audio::AudioState>> audio,
               std::shared_ptr<Guarded<std::vector<MonitorQueue>>> monitors,
               std::shared_ptr<Guarded<std::vector<std::string>>> inputs, std::shared_ptr<MidiAccess> access,
               std::shared_ptr<std::atomic<std::uint64_t>> hello_generation);

// "ORVALUNE_ENGINE_LOG_MIDI" is set, not empty and not "0"; read once per process.
bool log_enabled();

// A readable text of one message.
std::string describe(std::span<const std::uint8_t> bytes);

}  // namespace native_engine::midi
