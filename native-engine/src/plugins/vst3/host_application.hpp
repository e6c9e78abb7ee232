// vst3 host callbacks: `HostApplication` (IHostApplication) is the context every component and
// controller is initialized with: it names the host and makes messages and attribute lists;
// `ComponentHandler` (IComponentHandler) carries a controller's own parameter edits into the
// plug-in's parameter ring, which the audio side hands to the processor with its next block.
//
// Threads: any. performEdit waits for the ring's writing lock, which is held only for one push.
// Lifetime: one of each per plug-in instance; the plug-in's extra references keep them alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugins/vst3/param_changes.hpp"
#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

class HostApplication {
public:
  static constexpr const abi::Tuid& iid = abi::kIHostApplicationIid;

  static Ref<HostApplication> make();
  abi::IHostApplication* host() noexcept { return &iface; }
  // The host as the context argument of initialize.
  abi::FUnknown* context() noexcept { return as_unknown(&iface); }

  HostApplication();

  abi::IHostApplication iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
};

class ComponentHandler {
public:
  static constexpr const abi::Tuid& iid = abi::kIComponentHandlerIid;

  static Ref<ComponentHandler> make(std::shared_ptr<ParamWriter> ring);
  abi::IComponentHandler* handler() noexcept { return &iface; }

  explicit ComponentHandler(std::shared_ptr<ParamWriter> ring);

  abi::IComponentHandler iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  std::shared_ptr<ParamWriter> ring_;
};

}  // namespace native_engine::plugins::vst3
