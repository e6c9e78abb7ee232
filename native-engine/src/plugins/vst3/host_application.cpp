#include "plugins/vst3/host_application.hpp"

#include <algorithm>
#include <string_view>

#include "plugins/vst3/attributes.hpp"

namespace native_engine::plugins::vst3 {

namespace {
constexpr std::u16string_view kHostName = u"Orvalune";
}

struct HostApplication::Calls {
  static abi::tresult getName(abi::IHostApplication*, abi::char16* name) noexcept {
    if (!name) return abi::kInvalidArgument;
    std::copy(kHostName.begin(), kHostName.end(), name);
    name[kHostName.size()] = 0;
    return abi::kResultOk;
  }

  static abi::tresult createInstance(abi::IHostApplication*, const std::uint8_t* cid, const std::uint8_t* iid,
                                     void** obj) noexcept {
    if (!obj) return abi::kInvalidArgument;
    *obj = nullptr;
    try {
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

  static constexpr abi::IHostApplicationVtbl table{HostUnknown<HostApplication>::table, &getName, &createInstance};
};

HostApplication::HostApplication() : iface{&Calls::table} {}

Ref<HostApplication> HostApplication::make() { return make_host<HostApplication>(); }

struct ComponentHandler::Calls {
  static ComponentHandler* from(abi::IComponentHandler* self) noexcept {
    return reinterpret_cast<ComponentHandler*>(self);
  }

  static abi::tresult beginEdit(abi::IComponentHandler*, abi::ParamID) noexcept { return abi::kResultOk; }
  static abi::tresult endEdit(abi::IComponentHandler*, abi::ParamID) noexcept { return abi::kResultOk; }

  static abi::tresult performEdit(abi::IComponentHandler* self, abi::ParamID id, abi::ParamValue value) noexcept {
    // A broken lock or a full ring loses this one edit; the plug-in is told nothing either way.
    if (auto writer = from(self)->ring_->lock()) (void)(*writer)->try_push(ParamChange{id, value});
    return abi::kResultOk;
  }

  static abi::tresult restartComponent(abi::IComponentHandler*, std::int32_t) noexcept {
    return abi::kNotImplemented;
  }

  static constexpr abi::IComponentHandlerVtbl table{HostUnknown<ComponentHandler>::table, &beginEdit,
                                                    &performEdit, &endEdit, &restartComponent};
};

ComponentHandler::ComponentHandler(std::shared_ptr<ParamWriter> ring) : iface{&Calls::table}, ring_(std::move(ring)) {}

Ref<ComponentHandler> ComponentHandler::make(std::shared_ptr<ParamWriter> ring) {
  return make_host<ComponentHandler>(std::move(ring));
}

}  // namespace native_engine::plugins::vst3
