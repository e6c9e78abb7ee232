/*
 * The plug-in reaches these lists through tables of plain functions, which cast the interface
 * pointer back to the host object and work on its fixed arrays. The host fills the input lists
 * with `try_add_rt` and the plug-in reads them by index; the output lists are written by the
 * plug-in through the same tables. `count_` alone marks how much of an array is live, so zeroing
 * it empties a list while old entries stay in storage until overwritten. The `output_` flag, set
 * at construction, decides whether the plug-in's writes are kept.
 */
#include "plugins/vst3/process_lists.hpp"

#include <algorithm>

namespace native_engine::plugins::vst3 {

struct EventList::Calls {
  static EventList* from(abi::IEventList* self) noexcept { return reinterpret_cast<EventList*>(self); }

  static std::int32_t getEventCount(abi::IEventList* self) noexcept { return from(self)->count_; }
  static abi::tresult getEvent(abi::IEventList* self, std::int32_t index, abi::Event* e) noexcept {
    const auto* list = from(self);
    if (index < 0) index = 0;
    // Slots from `count_` on may still hold an earlier block's events, so the bound is the live
    // count and not `kRoom`.
    if (index >= list->count_) return abi::kInvalidArgument;
    if (!e) return abi::kInvalidArgument;
    *e = list->events_[static_cast<std::size_t>(index)];
    return abi::kResultOk;
  }
  // An input list drops what is added; the output list keeps it while it has room.
  static abi::tresult addEvent(abi::IEventList* self, abi::Event* e) noexcept {
    auto* list = from(self);
    if (!list->output_) return abi::kResultOk;
    if (!e) return abi::kInvalidArgument;
    if (list->count_ >= kRoom) return abi::kResultFalse;
    list->events_[static_cast<std::size_t>(list->count_++)] = *e;
    return abi::kResultOk;
  }

  // The slot order is the interface's binary layout: the three FUnknown slots first, then the
  // event calls.
  static constexpr abi::IEventListVtbl table{HostUnknown<EventList>::table, &getEventCount, &getEvent, &addEvent};
};

EventList::EventList(bool output) : iface{&Calls::table}, output_(output) {}

Ref<EventList> EventList::make() { return make_host<EventList>(); }
Ref<EventList> EventList::make_output() { return make_host<EventList>(true); }

bool EventList::try_add_rt(const abi::Event& event) noexcept {
  if (count_ >= kRoom) return false;
  const auto at = static_cast<std::size_t>(count_++);
  events_[at] = event;
  // Offsets 0, 64 and 32 added in turn are stored as 0, 64 and 64. The first event has no
  // predecessor in this block and keeps its own offset.
  if (at > 0) events_[at].sampleOffset = std::max(events_[at].sampleOffset, events_[at - 1].sampleOffset);
  return true;
}

struct ParamQueue::Calls {
  static ParamQueue* from(abi::IParamValueQueue* self) noexcept { return reinterpret_cast<ParamQueue*>(self); }

  static abi::ParamID getParameterId(abi::IParamValueQueue* self) noexcept { return from(self)->id_; }
  static std::int32_t getPointCount(abi::IParamValueQueue* self) noexcept { return from(self)->points_; }
  static abi::tresult getPoint(abi::IParamValueQueue* self, std::int32_t index, std::int32_t* sampleOffset,
                               abi::ParamValue* value) noexcept {
    const auto* queue = from(self);
    // A queue holds at most one point, so 0 is the only index. A freshly opened output queue has
    // none and refuses even that until `addPoint` has run.
    if (index != 0 || queue->points_ == 0) return abi::kInvalidArgument;
    if (sampleOffset) *sampleOffset = queue->offset_;
    if (value) *value = queue->value_;
    return abi::kResultOk;
  }
  // Only an output queue takes points; it keeps the latest, which stands for the block.
  static abi::tresult addPoint(abi::IParamValueQueue* self, std::int32_t sampleOffset, abi::ParamValue value,
                               std::int32_t* index) noexcept {
    auto* queue = from(self);
    if (!queue->output_) return abi::kResultFalse;
    // Points at offsets 0 and then 256 leave just the one at 256; both calls report index 0.
    queue->offset_ = sampleOffset;
    queue->value_ = value;
    queue->points_ = 1;
    if (index) *index = 0;
    return abi::kResultOk;
  }

  static constexpr abi::IParamValueQueueVtbl table{HostUnknown<ParamQueue>::table, &getParameterId, &getPointCount,
                                                   &getPoint, &addPoint};
};

ParamQueue::ParamQueue(bool output) : iface{&Calls::table}, output_(output) {}

struct ParameterChanges::Calls {
  static ParameterChanges* from(abi::IParameterChanges* self) noexcept {
    return reinterpret_cast<ParameterChanges*>(self);
  }

  static std::int32_t getParameterCount(abi::IParameterChanges* self) noexcept { return from(self)->count_; }
  static abi::IParamValueQueue* getParameterData(abi::IParameterChanges* self, std::int32_t index) noexcept {
    const auto* changes = from(self);
    if (index < 0 || index >= changes->count_) return nullptr;
    return changes->queues_[static_cast<std::size_t>(index)]->queue();
  }
  // An input list takes no new parameters; the output list opens a queue per parameter.
  static abi::IParamValueQueue* addParameterData(abi::IParameterChanges* self, const abi::ParamID* id,
                                                 std::int32_t* index) noexcept {
    auto* changes = from(self);
    if (!changes->output_ || !id) return nullptr;
    auto* queue = changes->queue_for_rt(*id, index);
    return queue ? queue->queue() : nullptr;
  }

  static constexpr abi::IParameterChangesVtbl table{HostUnknown<ParameterChanges>::table, &getParameterCount,
                                                    &getParameterData, &addParameterData};
};

ParameterChanges::ParameterChanges(bool output) : iface{&Calls::table}, output_(output) {
  // Every queue is made here, with the list's own direction, so adding a change during a block
  // just refills an existing object.
  for (auto& queue : queues_) queue = make_host<ParamQueue>(output);
}

Ref<ParameterChanges> ParameterChanges::make() { return make_host<ParameterChanges>(); }
Ref<ParameterChanges> ParameterChanges::make_output() { return make_host<ParameterChanges>(true); }

// The search comes before the room check, so a parameter that already has a queue is found even
// when the list is full. With parameters 7 and 9 open, asking for 9 gives index 1 and asking for 4
// opens index 2. When the answer is null, `*index` is left untouched.
ParamQueue* ParameterChanges::queue_for_rt(abi::ParamID id, std::int32_t* index) noexcept {
  std::int32_t at = 0;
  while (at < count_ && queues_[static_cast<std::size_t>(at)]->id() != id) ++at;
  if (at == count_) {
    if (count_ >= kQueues) return nullptr;
    // `open_rt` drops the point this queue may hold from an earlier block. `at` still equals the
    // old count, which is the new queue's index.
    queues_[static_cast<std::size_t>(count_++)]->open_rt(id);
  }
  if (index) *index = at;
  return queues_[static_cast<std::size_t>(at)].get();
}

bool ParameterChanges::try_add_rt(abi::ParamID id, abi::ParamValue value) noexcept {
  if (count_ >= kQueues) return false;
  queues_[static_cast<std::size_t>(count_++)]->set_rt(id, value);
  return true;
}

}  // namespace native_engine::plugins::vst3
