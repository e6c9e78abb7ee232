/*
 * Turns a lane's notes into sorted on and off events and answers which pitches are held at any
 * point of them. The constructor replays the list once, saving the held notes at regular
 * intervals; a seek turns a time into an event count, and held_after replays from a saved state up
 * to that count. Both replays go through the same step, so they agree.
 */
#include "project/player/note_list.hpp"

#include <algorithm>

#include "base/numeric.hpp"

namespace native_engine::project {
namespace {

void step(HeldNotes& notes, const NoteEvent& event) noexcept {
  // Held is a flag, not a count: one note-off ends a pitch however many note-ons came before it.
  if (event.pitch >= notes.held.size()) return;
  notes.held.set(event.pitch, event.velocity > 0);
  if (event.velocity > 0) notes.velocity[event.pitch] = event.velocity;
}

}  // namespace

NoteList::NoteList(std::vector<NoteEvent> events) : events_(std::move(events)) {
  checkpoints_.reserve(events_.size() / stride + 1);
  HeldNotes notes;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    // Saved before event i is applied, so 600 events give states after 0, 256 and 512 events.
    if (i % stride == 0) checkpoints_.push_back(notes);
    step(notes, events_[i]);
  }
}

std::size_t NoteList::cursor_at(double t) const noexcept {
  const auto found = std::partition_point(events_.begin(), events_.end(),
                                          [t](const NoteEvent& event) { return event.time < t; });
  return static_cast<std::size_t>(found - events_.begin());
}

HeldNotes NoteList::held_after(std::size_t count) const noexcept {
  count = std::min(count, events_.size());
  if (checkpoints_.empty()) return {};
  // With 512 events there are two checkpoints; a count of 512 would ask for the third, so it is
  // held to the second and replays events 256 to 511.
  const std::size_t checkpoint = std::min(count / stride, checkpoints_.size() - 1);
  HeldNotes notes = checkpoints_[checkpoint];
  for (std::size_t i = checkpoint * stride; i < count; ++i) step(notes, events_[i]);
  return notes;
}

std::vector<NoteEvent> note_events(std::span<const NoteSpec> notes) {
  std::vector<NoteEvent> events;
  events.reserve(2 * notes.size());
  for (const NoteSpec& note : notes) {
    events.push_back(NoteEvent{note.on, note.pitch, std::max<std::uint8_t>(note.velocity, 1)});
    events.push_back(NoteEvent{note.off, note.pitch, 0});
  }
  std::stable_sort(events.begin(), events.end(), [](const NoteEvent& a, const NoteEvent& b) {
    // The total order places NaN times too, which a plain < would not, and the sort needs a
    // consistent order.
    if (const int order = numeric::total_order(a.time, b.time); order != 0) return order < 0;
    return a.velocity < b.velocity;
  });
  return events;
}

}  // namespace native_engine::project
