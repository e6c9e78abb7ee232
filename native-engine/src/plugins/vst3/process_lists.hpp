// vst3 block lists: the events (`EventList`, IEventList) and parameter changes
// (`ParameterChanges` of `ParamQueue`s, IParameterChanges and IParamValueQueue) that the host hands
// to a processor with each block, in and out. All storage is made at creation: 512 events, 128
// queues. The output lists take what the plug-in writes (its meters, its own edits) up to that
// room, and the host empties them before each block: plug-ins count on having them, not on
// anyone reading them.
//
// Threads: the audio thread fills them between blocks and the plug-in reads them inside the
// processing call on the same thread, so they take no lock. The `_rt` calls never allocate.
// Lifetime: one of each per plug-in instance; the plug-in's extra references keep them alive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

class EventList {
public:
  static constexpr const abi::Tuid& iid = abi::kIEventListIid;
  static constexpr std::int32_t kRoom = 512;

  // An input list (what the plug-in adds to it is dropped), or the output list it writes into.
  static Ref<EventList> make();
  static Ref<EventList> make_output();
  abi::IEventList* list() noexcept { return &iface; }

  // Appends the event for the next block; false, and the event dropped, when the list is full. An
  // event whose sample offset lies before the last one's takes that offset: the list stays in time
  // order.
  bool try_add_rt(const abi::Event& event) noexcept;
  void clear_rt() noexcept { count_ = 0; }
  std::int32_t count() const noexcept { return count_; }

  explicit EventList(bool output = false);

  abi::IEventList iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  std::array<abi::Event, kRoom> events_{};
  std::int32_t count_ = 0;
  bool output_ = false;
};

class ParamQueue {
public:
  static constexpr const abi::Tuid& iid = abi::kIParamValueQueueIid;

  abi::IParamValueQueue* queue() noexcept { return &iface; }
  // An input queue: the change as its one point, at offset 0.
  void set_rt(abi::ParamID id, abi::ParamValue value) noexcept {
    id_ = id;
    value_ = value;
    offset_ = 0;
    points_ = 1;
  }
  // An output queue for the parameter, with no point yet.
  void open_rt(abi::ParamID id) noexcept {
    id_ = id;
    points_ = 0;
  }
  abi::ParamID id() const noexcept { return id_; }

  explicit ParamQueue(bool output = false);

  abi::IParamValueQueue iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  abi::ParamID id_ = 0;
  abi::ParamValue value_ = 0;
  std::int32_t offset_ = 0;
  std::int32_t points_ = 1;
  bool output_ = false;  // takes points; an output queue keeps the last one
};

class ParameterChanges {
public:
  static constexpr const abi::Tuid& iid = abi::kIParameterChangesIid;
  static constexpr std::int32_t kQueues = 128;

  // The input changes of a block, or the output list the plug-in adds its own changes to.
  static Ref<ParameterChanges> make();
  static Ref<ParameterChanges> make_output();
  abi::IParameterChanges* changes() noexcept { return &iface; }

  // Fills the next queue with one point; false, and the change dropped, when all 128 are in use.
  bool try_add_rt(abi::ParamID id, abi::ParamValue value) noexcept;
  void clear_rt() noexcept { count_ = 0; }
  std::int32_t count() const noexcept { return count_; }

  explicit ParameterChanges(bool output = false);

  abi::IParameterChanges iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  // The output queue of the parameter, opened when it has none yet; null when all are in use.
  ParamQueue* queue_for_rt(abi::ParamID id, std::int32_t* index) noexcept;

  std::array<Ref<ParamQueue>, kQueues> queues_;
  std::int32_t count_ = 0;
  bool output_ = false;
};

}  // namespace native_engine::plugins::vst3
