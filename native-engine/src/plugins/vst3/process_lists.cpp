#include "plugins/vst3/process_lists.hpp"

#include <algorithm>

namespace native_engine::plugins::vst3 {

struct EventList::Calls {
  static EventList* from(abi::IEventList* self) noexcept { return reinterpret_cast<EventList*>(self); }

  static std::int32_t getEventCount(abi::IEventList* self) noexcept { return from(self)->count_; }
  static abi::tresult getEvent(abi::IEventList* self, std::int32_t index, abi::Event* e) noexcept {
    const auto* list = from(self);
    if (index < 0) index = 0;
    if (index >= list->count_) return abi::kInvalidArgument;
    if (!e) return abi::kInvalidArgument;
    *e = list->events_[static_cast<std::size_t>(index)];
    return abi::kResultOk;
  }
  // The host collects no output events.
  static abi::tresult addEvent(abi::IEventList*, abi::Event*) noexcept { return abi::kResultOk; }

  static constexpr abi::IEventListVtbl table{HostUnknown<EventList>::table, &getEventCount, &getEvent, &addEvent};
};

EventList::EventList() : iface{&Calls::table} {}

Ref<EventList> EventList::make() { return make_host<EventList>(); }

bool EventList::try_add_rt(const abi::Event& event) noexcept {
  if (count_ >= kRoom) return false;
  const auto at = static_cast<std::size_t>(count_++);
  events_[at] = event;
  if (at > 0) events_[at].sampleOffset = std::max(events_[at].sampleOffset, events_[at - 1].sampleOffset);
  return true;
}

struct ParamQueue::Calls {
  static ParamQueue* from(abi::IParamValueQueue* self) noexcept { return reinterpret_cast<ParamQueue*>(self); }

  static abi::ParamID getParameterId(abi::IParamValueQueue* self) noexcept { return from(self)->id_; }
  static std::int32_t getPointCount(abi::IParamValueQueue*) noexcept { return 1; }
  static abi::tresult getPoint(abi::IParamValueQueue* self, std::int32_t index, std::int32_t* sampleOffset,
                               abi::ParamValue* value) noexcept {
    if (index != 0) return abi::kInvalidArgument;
    if (sampleOffset) *sampleOffset = 0;
    if (value) *value = from(self)->value_;
    return abi::kResultOk;
  }
  static abi::tresult addPoint(abi::IParamValueQueue*, std::int32_t, abi::ParamValue, std::int32_t*) noexcept {
    return abi::kResultFalse;
  }

  static constexpr abi::IParamValueQueueVtbl table{HostUnknown<ParamQueue>::table, &getParameterId, &getPointCount,
                                                   &getPoint, &addPoint};
};

ParamQueue::ParamQueue() : iface{&Calls::table} {}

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
  // The host collects no output parameter changes.
  static abi::IParamValueQueue* addParameterData(abi::IParameterChanges*, const abi::ParamID*, std::int32_t*) noexcept {
    return nullptr;
  }

  static constexpr abi::IParameterChangesVtbl table{HostUnknown<ParameterChanges>::table, &getParameterCount,
                                                    &getParameterData, &addParameterData};
};

ParameterChanges::ParameterChanges() : iface{&Calls::table} {
  for (auto& queue : queues_) queue = make_host<ParamQueue>();
}

Ref<ParameterChanges> ParameterChanges::make() { return make_host<ParameterChanges>(); }

bool ParameterChanges::try_add_rt(abi::ParamID id, abi::ParamValue value) noexcept {
  if (count_ >= kQueues) return false;
  queues_[static_cast<std::size_t>(count_++)]->set_rt(id, value);
  return true;
}

}  // namespace native_engine::plugins::vst3
