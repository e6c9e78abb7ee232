// vst3 block lists: the events (`EventList`, IEventList) and parameter changes
// (`ParameterChanges` of `ParamQueue`s, IParameterChanges and IParamValueQueue) that the host hands
// to a processor with each block. All storage is made at creation: 512 events, 128 queues.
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

  static Ref<EventList> make();
  abi::IEventList* list() noexcept { return &iface; }

  // Appends the event for the next block; false, and the event dropped, when the list is full. An
  // event whose sample offset lies before the last one's takes that offset: the list stays in time
  // order.
  bool try_add_rt(const abi::Event& event) noexcept;
  void clear_rt() noexcept { count_ = 0; }
  std::int32_t count() const noexcept { return count_; }

  EventList();

  abi::IEventList iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  std::array<abi::Event, kRoom> events_{};
  std::int32_t count_ = 0;
};

class ParamQueue {
public:
  static constexpr const abi::Tuid& iid = abi::kIParamValueQueueIid;

  abi::IParamValueQueue* queue() noexcept { return &iface; }
  void set_rt(abi::ParamID id, abi::ParamValue value) noexcept {
    id_ = id;
    value_ = value;
  }

  ParamQueue();

  abi::IParamValueQueue iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  abi::ParamID id_ = 0;
  abi::ParamValue value_ = 0;
};

class ParameterChanges {
public:
  static constexpr const abi::Tuid& iid = abi::kIParameterChangesIid;
  static constexpr std::int32_t kQueues = 128;

  static Ref<ParameterChanges> make();
  abi::IParameterChanges* changes() noexcept { return &iface; }

  // Fills the next queue with one point; false, and the change dropped, when all 128 are in use.
  bool try_add_rt(abi::ParamID id, abi::ParamValue value) noexcept;
  void clear_rt() noexcept { count_ = 0; }
  std::int32_t count() const noexcept { return count_; }

  ParameterChanges();

  abi::IParameterChanges iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  std::array<Ref<ParamQueue>, kQueues> queues_;
  std::int32_t count_ = 0;
};

}  // namespace native_engine::plugins::vst3
