// vst3 plug frame: what an editor view is given through setFrame, before it is attached to the
// shell's window. As IPlugFrame it lets the view ask for a new size (the shell's window is resized
// and the view told with onSize); as Linux::IRunLoop it lends the view the desktop program's event
// loop for its descriptors and timers. When the view goes, its registrations go with it and later
// requests are refused, though the view may keep a reference to the frame.
//
// Threads: the main thread, where views are attached, sized and removed.
// Lifetime: one per open view, shared by reference count with the plug-in.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugins/editor_loop.hpp"
#include "plugins/vst3/run_loop.hpp"
#include "plugins/vst3/unknown.hpp"

namespace native_engine::plugins::vst3 {

class PlugFrame {
public:
  static constexpr const abi::Tuid& iid = abi::kIPlugFrameIid;

  // A frame for a view that sits in `window` (the shell's X11 window id as a handle).
  static Ref<PlugFrame> make(void* window);
  // The frame as setFrame takes it.
  abi::FUnknown* frame() noexcept { return as_unknown(&iface); }

  // The view whose resize requests it serves; set before the view is attached.
  void attach(abi::IPlugView* view) noexcept { view_.store(view, std::memory_order_release); }
  // The view went: its registrations are cancelled and later requests refused.
  void detach() noexcept;
  // What the view registered through the frame's run loop.
  LoopHandlers& handlers() noexcept { return handlers_; }

  explicit PlugFrame(void* window);

  abi::IPlugFrame iface;  // first: the interface pointer is the record's address
  std::atomic<std::uint32_t> refs{1};

private:
  struct Calls;
  void* const window_;
  std::atomic<abi::IPlugView*> view_{nullptr};
  bool resizing_ = false;  // inside the view's onSize; main thread
  LoopHandlers handlers_;
  RunLoopFace run_loop_;
};

}  // namespace native_engine::plugins::vst3
