/*
 * Implements the two objects a plug-in calls back into, each as a static table of functions over a
 * reference-counted record. `HostApplication` answers interface queries with itself or its run
 * loop and creates messages and attribute lists on request. `ComponentHandler` pushes each edited
 * value into the parameter ring. The functions are noexcept, so an exception must be caught inside
 * them or the program ends.
 */
#include "plugins/vst3/host_application.hpp"

#include <algorithm>
#include <string_view>

#include "plugins/vst3/attributes.hpp"

namespace native_engine::plugins::vst3 {

namespace {
constexpr std::u16string_view kHostName = u"Orvalune";
}

struct HostApplication::Calls {
  static abi::tresult queryInterface(abi::FUnknown* self, const std::uint8_t* iid, void** obj) noexcept {
    if (!obj) return abi::kInvalidArgument;
    auto* host = HostUnknown<HostApplication>::from(self);
    void* face = nullptr;
    if (same_id(iid, abi::kFUnknownIid) || same_id(iid, abi::kIHostApplicationIid)) face = &host->iface;
    else if (same_id(iid, abi::kIRunLoopIid)) face = host->run_loop_.run_loop();
    *obj = face;
    // The run loop can be null too, and then the plug-in gets a null pointer and this refusal.
    if (!face) return abi::kNoInterface;
    // The reference is counted on the host whichever face was given out, so a plug-in holding only
    // the run loop keeps the host alive.
    HostUnknown<HostApplication>::addRef(self);
    return abi::kResultOk;
  }

  static abi::tresult getName(abi::IHostApplication*, abi::char16* name) noexcept {
    if (!name) return abi::kInvalidArgument;
    // The plug-in's buffer needs room for nine units: eight of the name and the terminating zero.
    std::copy(kHostName.begin(), kHostName.end(), name);
    name[kHostName.size()] = 0;
    return abi::kResultOk;
  }

  static abi::tresult createInstance(abi::IHostApplication*, const std::uint8_t* cid, const std::uint8_t* iid,
                                     void** obj) noexcept {
    if (!obj) return abi::kInvalidArgument;
    *obj = nullptr;
    try {
      // Class and interface must both match: a message ID asked for as an attribute list falls
      // through to the refusal, with `*obj` already null. `detach` passes the object's one
      // reference to the plug-in.
      if (same_id(cid, abi::kIMessageIid) && same_id(iid, abi::kIMessageIid)) {
        *obj = Message::make().detach();
        return abi::kResultOk;
      }
      if (same_id(cid, abi::kIAttributeListIid) && same_id(iid, abi::kIAttributeListIid)) {
        *obj = AttributeList::make().detach();
        return abi::kResultOk;
      }
    } catch (...) {
      return abi::kResultFalse;  // out of memory
    }
    return abi::kNoInterface;
  }

  static constexpr abi::IHostApplicationVtbl table{
      {&queryInterface, &HostUnknown<HostApplication>::addRef, &HostUnknown<HostApplication>::release}, &getName,
      &createInstance};
};

// `handlers_` is declared before `run_loop_`, so it is already built when the run loop is given
// it.
HostApplication::HostApplication() : iface{&Calls::table}, run_loop_(as_unknown(&iface), handlers_) {}

Ref<HostApplication> HostApplication::make() { return make_host<HostApplication>(); }

struct ComponentHandler::Calls {
  static ComponentHandler* from(abi::IComponentHandler* self) noexcept {
    return reinterpret_cast<ComponentHandler*>(self);
  }

  static abi::tresult beginEdit(abi::IComponentHandler*, abi::ParamID) noexcept { return abi::kResultOk; }
  static abi::tresult endEdit(abi::IComponentHandler*, abi::ParamID) noexcept { return abi::kResultOk; }

  static abi::tresult performEdit(abi::IComponentHandler* self, abi::ParamID id, abi::ParamValue value) noexcept {
    // A broken lock or a full ring loses this one edit; the plug-in is told nothing either way.
    (void)from(self)->ring_->push(ParamChange{id, value});
    return abi::kResultOk;
  }

  static abi::tresult restartComponent(abi::IComponentHandler*, std::int32_t) noexcept {
    return abi::kNotImplemented;
  }

  // Slot order is the interface's, not that of the definitions above: performEdit sits between
  // beginEdit and endEdit. Those two have the same signature, so swapping them would still
  // compile.
  static constexpr abi::IComponentHandlerVtbl table{HostUnknown<ComponentHandler>::table, &beginEdit,
                                                    &performEdit, &endEdit, &restartComponent};
};

// Sharing the ring keeps it valid for edits from a plug-in that holds the handler after the host
// has let go.
ComponentHandler::ComponentHandler(std::shared_ptr<ParamChangeWriter> ring) : iface{&Calls::table}, ring_(std::move(ring)) {}

Ref<ComponentHandler> ComponentHandler::make(std::shared_ptr<ParamChangeWriter> ring) {
  return make_host<ComponentHandler>(std::move(ring));
}

}  // namespace native_engine::plugins::vst3
