/*
 * Collects parameter changes and notes in two vectors and shows them to the plug-in as one indexed
 * sequence, parameters first. The constructor stores the object's address in the C record, and the
 * static callbacks use it to get back to the vectors. `get` returns pointers into that storage, so
 * the list must not be cleared while the plug-in reads it.
 */
#include "plugins/clap/event_list.hpp"

#include <algorithm>

namespace native_engine::plugins::clap {

namespace {

const EventList& from(const abi::clap_input_events* list) { return *static_cast<const EventList*>(list->ctx); }

// Answers true so that the plug-in takes its event as delivered.
bool events_push(const abi::clap_output_events*, const abi::clap_event_header*) { return true; }

const abi::clap_output_events discarding{nullptr, events_push};

}  // namespace

EventList::EventList() {
  params_.reserve(param_capacity);
  notes_.reserve(note_capacity);
  input_.ctx = this;
  input_.size = &EventList::size;
  input_.get = &EventList::get;
}

bool EventList::try_push_note(std::uint8_t key, std::uint8_t velocity, std::uint32_t time) noexcept {
  if (notes_.size() >= note_capacity) return false;
  // With the last note at frame 300, a note for frame 120 is stored at 300.
  if (!notes_.empty()) time = std::max(time, notes_.back().header.time);
  abi::clap_event_note note{};
  note.header = {sizeof(abi::clap_event_note), time, abi::core_event_space,
                 velocity == 0 ? abi::event_note_off : abi::event_note_on, 0};
  // No note id is assigned; -1 says so.
  note.note_id = -1;
  note.port_index = 0;
  note.channel = 0;
  note.key = key;
  note.velocity = velocity / 127.0;
  notes_.push_back(note);  // within the reserved capacity: never allocates
  return true;
}

bool EventList::try_push_param(std::uint32_t id, double value) noexcept {
  if (params_.size() >= param_capacity) return false;
  abi::clap_event_param_value change{};
  change.header = {sizeof(abi::clap_event_param_value), 0, abi::core_event_space, abi::event_param_value, 0};
  change.param_id = id;
  change.cookie = nullptr;
  change.note_id = -1;
  change.port_index = -1;
  change.channel = -1;
  change.key = -1;
  change.value = value;
  params_.push_back(change);
  return true;
}

void EventList::clear() noexcept {
  params_.clear();
  notes_.clear();
}

const abi::clap_output_events* EventList::discarding_output() noexcept { return &discarding; }

std::uint32_t EventList::size(const abi::clap_input_events* list) noexcept {
  const auto& self = from(list);
  return static_cast<std::uint32_t>(self.params_.size() + self.notes_.size());
}

const abi::clap_event_header* EventList::get(const abi::clap_input_events* list, std::uint32_t index) noexcept {
  const auto& self = from(list);
  if (index < self.params_.size()) return &self.params_[index].header;
  // With 3 parameters and 2 notes, index 4 becomes note 1, and index 5 becomes 2, past the end,
  // which gives null.
  index -= static_cast<std::uint32_t>(self.params_.size());
  if (index < self.notes_.size()) return &self.notes_[index].header;
  return nullptr;
}

}  // namespace native_engine::plugins::clap
