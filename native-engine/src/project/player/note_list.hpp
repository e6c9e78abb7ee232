// note_list: a lane's sorted note events, with what a seek needs to know the notes held at any
// point without reading the list from its start.
//
// A Play, and every player that arrives while playing, seeks each lane; a replacement list is
// compared with the old one at the play position. Both happen inside one render callback, so
// their cost must not grow with the length of a song: the event is found by binary search, and
// the notes held there are read from the nearest checkpoint (taken every `stride` events when
// the list is made) plus at most `stride` events.
//
// Threads: made off the audio thread (allocates); read anywhere; moved, never copied, on the
// audio thread.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "project/document/project.hpp"

namespace native_engine::project {

// A timed note-on (velocity 1..255) or note-off (velocity 0) of a lane. Lists are sorted by time,
// then velocity, so note-offs come before note-ons of the same instant.
struct NoteEvent {
  double time = 0;  // seconds
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 0;

  bool operator==(const NoteEvent&) const = default;
};

// The pitches sounding at a point of a list and the velocity each last started with. Pitches
// above 127 are passed to instruments but never counted as held.
struct HeldNotes {
  std::bitset<128> held;
  std::array<std::uint8_t, 128> velocity{};
};

class NoteList {
public:
  static constexpr std::size_t stride = 256;

  NoteList() = default;
  // Takes a sorted event list and takes its checkpoints. Allocates.
  explicit NoteList(std::vector<NoteEvent> events);

  const std::vector<NoteEvent>& events() const noexcept { return events_; }
  // Whether it holds memory that must be freed off the audio thread.
  bool holds_memory() const noexcept { return events_.capacity() > 0 || checkpoints_.capacity() > 0; }

  // The number of events before t: the first event at t fires with the next rendered block.
  // Binary search; no allocation.
  std::size_t cursor_at(double t) const noexcept;
  // The notes held after the first `count` events (count is clamped to the list). Reads at most
  // `stride` events; no allocation.
  HeldNotes held_after(std::size_t count) const noexcept;

private:
  std::vector<NoteEvent> events_;
  std::vector<HeldNotes> checkpoints_;  // [i]: after the first i * stride events
};

// The lane's notes as its sorted event list: each note gives a note-on (velocity 0 raised to 1)
// and a note-off; sorted stably by time in IEEE total order, then velocity. Any thread; allocates.
std::vector<NoteEvent> note_events(std::span<const NoteSpec> notes);

}  // namespace native_engine::project
