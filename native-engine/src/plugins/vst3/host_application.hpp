// vst3 host callbacks: `HostApplication` (IHostApplication) is the context every component and
// controller is initialized with, and the factory's host context: it names the host, makes
// messages and attribute lists, and offers the desktop's event loop as Linux::IRunLoop;
// `ComponentHandler` (IComponentHandler) carries a controller's own parameter edits into the
// plug-in's parameter ring, which the audio side hands to the processor with its next block.
//
// Threads: any. performEdit waits for the ring's writing lock, which is held only for one push.
// Lifetime: one of each per plug-in instance; the plug-in's extra references keep them alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugins/editor_loop.hpp"
#include "plugins/param_changes.hpp"
#include "plugins/vst3/run_loop.hpp"
#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

class HostApplication {
public:
  static constexpr const abi::Tuid& iid = abi::kIHostApplicationIid;

  static Ref<HostApplication> make();
  abi::IHostApplication* host() noexcept { return &iface; }
  // The host as the context argument of initialize and of setHostContext.
  abi::FUnknown* context() noexcept { return as_unknown(&iface); }
  // What plug-ins registered through the context's run loop; the owner of a plug-in's context
  // clears them when the plug-in is terminated.
  LoopHandlers& handlers() noexcept { return handlers_; }

  HostApplication();

  abi::IHostApplication iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  LoopHandlers handlers_;
  RunLoopFace run_loop_;
};

class ComponentHandler {
public:
  static constexpr const abi::Tuid& iid = abi::kIComponentHandlerIid;

  static Ref<ComponentHandler> make(std::shared_ptr<ParamChangeWriter> ring);
  abi::IComponentHandler* handler() noexcept { return &iface; }

  explicit ComponentHandler(std::shared_ptr<ParamChangeWriter> ring);

  abi::IComponentHandler iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  std::shared_ptr<ParamChangeWriter> ring_;
};

}  // namespace native_engine::plugins::vst3
