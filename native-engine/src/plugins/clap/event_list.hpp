// clap event list: the input events of one block, as a `clap_input_events` the plug-in reads.
// Parameter values come first, at time 0, then notes at their frames in time order, each kind
// capped at 512 per block. Storage is reserved once, at construction, so the audio thread only
// fills and empties it.
//
// Threads: made on the main thread, then used only by the audio thread. The list hands its own
// address to the plug-in, so it never moves (no copy, no move).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/clap/clap_abi.hpp"

namespace native_engine::plugins::clap {

class EventList {
public:
  static constexpr std::size_t note_capacity = 512;
  static constexpr std::size_t param_capacity = 512;

  EventList();
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;

  // Audio thread; false (and nothing kept) when that kind's 512 are taken. A note whose time lies
  // before the last note's takes that time, so the list stays in time order.
  bool try_push_note(std::uint8_t key, std::uint8_t velocity, std::uint32_t time) noexcept;
  bool try_push_param(std::uint32_t id, double value) noexcept;
  std::size_t note_count() const noexcept { return notes_.size(); }
  std::size_t param_count() const noexcept { return params_.size(); }
  // Audio thread; keeps the storage.
  void clear() noexcept;

  const abi::clap_input_events* input() const noexcept { return &input_; }
  // A list that takes every event the plug-in sends and drops it.
  static const abi::clap_output_events* discarding_output() noexcept;

private:
  static std::uint32_t size(const abi::clap_input_events* list) noexcept;
  static const abi::clap_event_header* get(const abi::clap_input_events* list, std::uint32_t index) noexcept;

  std::vector<abi::clap_event_param_value> params_;
  std::vector<abi::clap_event_note> notes_;
  abi::clap_input_events input_{};
};

}  // namespace native_engine::plugins::clap
