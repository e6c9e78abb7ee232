// midi_events: the live MIDI messages that the MIDI callback stamps and pushes, and the queues
// that carry them to the render callback and to the pages. Plain records around single-producer
// single-consumer rings: the MIDI callback thread writes, one reader drains.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/spsc_ring.hpp"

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

}  // namespace native_engine::midi
