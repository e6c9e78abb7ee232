// The held notes a seek reads from checkpoints must be the ones a walk from the start finds.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "project/player/note_list.hpp"

namespace {

namespace project = native_engine::project;
using project::HeldNotes;
using project::NoteEvent;
using project::NoteList;

// The plain walk from the list's start.
HeldNotes walked(const std::vector<NoteEvent>& events, std::size_t count) {
  HeldNotes notes;
  for (std::size_t i = 0; i < count && i < events.size(); ++i) {
    // `random_events` makes pitches up to 139; those from 128 up must leave no trace in the held
    // notes.
    if (events[i].pitch >= 128) continue;
    // There is one bit per pitch, so a release clears it even if an overlapping note of the same
    // pitch hasn't ended.
    notes.held.set(events[i].pitch, events[i].velocity > 0);
    // The velocity of a released pitch stays behind, which is why the test compares velocities
    // only for pitches still held.
    if (events[i].velocity > 0) notes.velocity[events[i].pitch] = events[i].velocity;
  }
  return notes;
}

// Overlapping notes of random pitches (some above 127) and velocities, several strides long.
std::vector<NoteEvent> random_events(std::size_t count) {
  // The seed is fixed and `std::mt19937` gives the same numbers everywhere, so a failure can be
  // repeated.
  std::mt19937 random(7);
  std::vector<project::NoteSpec> played;
  for (std::size_t i = 0; i < count; ++i) {
    // Starts run from 0 to 99.999 and lengths from 0 to 3.999, so a thousand notes on 140 pitches
    // overlap often.
    const double on = static_cast<double>(random() % 100000) / 1000.0;
    played.push_back(project::NoteSpec{on, on + static_cast<double>(random() % 4000) / 1000.0,
                                      static_cast<std::uint8_t>(random() % 140),
                                      static_cast<std::uint8_t>(random() % 128)});
  }
  return project::note_events(played);
}

TEST(NoteList, HeldNotesAtAnyCountMatchAWalkFromTheStart) {
  const auto events = random_events(1000);
  const NoteList list(events);
  const std::size_t stride = NoteList::stride;
  // The counts lie on and beside a stride's edge, inside a later stride, and at the list's end and
  // past it, where `walked` stops at the last event and `held_after` must agree.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, stride - 1, stride, stride + 1, 3 * stride + 17,
                            events.size() - 1, events.size(), events.size() + 5}) {
    const HeldNotes expected = walked(events, count);
    const HeldNotes found = list.held_after(count);
    EXPECT_EQ(found.held, expected.held) << count;
    for (std::size_t pitch = 0; pitch < 128; ++pitch)
      if (expected.held.test(pitch)) {
        EXPECT_EQ(found.velocity[pitch], expected.velocity[pitch]) << count;
      }
  }
}

TEST(NoteList, TheCursorIsTheFirstEventAtOrAfterTheTime) {
  const NoteList list({{0.5, 60, 90}, {1.0, 60, 0}, {1.0, 62, 80}, {2.0, 62, 0}});
  struct Case {
    double t;
    std::size_t cursor;
  };
  // Two events share the time 1.0 and its cursor is 1, the earlier of them, so neither is skipped.
  // 9.0 lies behind the last event and gives 4, the list's size.
  for (const Case c : {Case{0.0, 0}, Case{0.5, 0}, Case{0.75, 1}, Case{1.0, 1}, Case{1.5, 3}, Case{9.0, 4}})
    EXPECT_EQ(list.cursor_at(c.t), c.cursor) << c.t;
  EXPECT_TRUE(NoteList().held_after(0).held.none());
  EXPECT_FALSE(NoteList().holds_memory());
}

}  // namespace
