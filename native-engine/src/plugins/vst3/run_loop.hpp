// vst3 run loop: the Linux::IRunLoop face that the host's objects offer plug-ins (the editor's
// frame, the host context). A plug-in registers its IEventHandler on a file descriptor and its
// ITimerHandler on a period; the desktop program's event loop (`editor_loop`) then runs them on
// the main thread. The face belongs to an owner object: its FUnknown slots are the owner's, and its
// registrations live in the owner's `LoopHandlers`, each holding a reference to its handler until
// it is unregistered or the owner clears them.
//
// Threads: plug-ins call it on the main thread; the registrations' lock makes other threads safe.
#pragma once

#include <atomic>

#include "plugins/editor_loop.hpp"
#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

class RunLoopFace {
public:
  RunLoopFace(abi::FUnknown* owner, LoopHandlers& handlers) noexcept;
  RunLoopFace(const RunLoopFace&) = delete;
  RunLoopFace& operator=(const RunLoopFace&) = delete;

  abi::IRunLoop* run_loop() noexcept { return &iface; }
  // From now on registrations are refused (the owner's view went); unregistering still works.
  void close() noexcept { open_.store(false, std::memory_order_release); }

  abi::IRunLoop iface;  // first: the interface pointer is the face's address

private:
  struct Calls;
  abi::FUnknown* owner_;
  LoopHandlers* handlers_;
  std::atomic<bool> open_{true};
};

}  // namespace native_engine::plugins::vst3
