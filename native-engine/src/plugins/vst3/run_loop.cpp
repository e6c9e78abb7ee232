/*
 * Wraps a plug-in's handlers in callbacks and stores them in the owner's `LoopHandlers`, under a
 * key made from the handler's address and kind. Unregistering rebuilds that key, so the face keeps
 * no list itself. Reference calls go straight to the owner, as the face has no count of its own.
 * Both register calls read the `open_` flag before they store anything.
 */
#include "plugins/vst3/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

namespace native_engine::plugins::vst3 {

namespace {

// The two kinds of handler are told apart in the registrations' keys, so that unregistering a
// timer never takes away a watch of the same object.
enum class Kind : std::uintptr_t { event = 0, timer = 1 };
// The shift frees the lowest bit for the kind: a handler at 0x1000 gives 0x2000 for events and
// 0x2001 for timers.
std::uintptr_t key_of(const void* handler, Kind kind) noexcept {
  return (reinterpret_cast<std::uintptr_t>(handler) << 1) | static_cast<std::uintptr_t>(kind);
}

}  // namespace

struct RunLoopFace::Calls {
  static RunLoopFace* from(void* self) noexcept { return reinterpret_cast<RunLoopFace*>(self); }

  static abi::tresult queryInterface(abi::FUnknown* self, const std::uint8_t* iid, void** obj) noexcept {
    auto* owner = from(self)->owner_;
    // The owner's table must get the owner's pointer as self; the face's address is a different
    // object.
    return owner->vtbl->queryInterface(owner, iid, obj);
  }
  static std::uint32_t addRef(abi::FUnknown* self) noexcept {
    auto* owner = from(self)->owner_;
    return owner->vtbl->addRef(owner);
  }
  static std::uint32_t release(abi::FUnknown* self) noexcept {
    auto* owner = from(self)->owner_;
    return owner->vtbl->release(owner);
  }

  static abi::tresult registerEventHandler(abi::IRunLoop* self, abi::IEventHandler* handler, int fd) noexcept {
    if (!handler || fd < 0) return abi::kInvalidArgument;
    auto* face = from(self);
    if (!face->open_.load(std::memory_order_acquire)) return abi::kResultFalse;
    // The function is noexcept, so an exception leaving it would end the program; it becomes a
    // result code instead.
    try {
      // `Ref` cannot be copied, so a shared pointer carries it into the callback. Copies of the
      // callback share one reference, released when the last copy is destroyed.
      auto held = std::make_shared<Ref<abi::IEventHandler>>(Ref<abi::IEventHandler>::share(handler));
      face->handlers_->watch(key_of(handler, Kind::event), fd, EditorLoop::readable,
                             [held, fd](unsigned) { (*held)->vtbl->onFDIsSet(held->get(), fd); });
    } catch (...) {
      return abi::kResultFalse;  // out of memory
    }
    return abi::kResultOk;
  }

  static abi::tresult unregisterEventHandler(abi::IRunLoop* self, abi::IEventHandler* handler) noexcept {
    if (!handler) return abi::kInvalidArgument;
    // The key leaves out the descriptor, so the handler alone is enough, but it must be the same
    // pointer that was registered.
    return from(self)->handlers_->remove_key(key_of(handler, Kind::event)) ? abi::kResultOk : abi::kResultFalse;
  }

  static abi::tresult registerTimer(abi::IRunLoop* self, abi::ITimerHandler* handler,
                                    std::uint64_t milliseconds) noexcept {
    if (!handler) return abi::kInvalidArgument;
    auto* face = from(self);
    if (!face->open_.load(std::memory_order_acquire)) return abi::kResultFalse;
    // The limit is 2147483647 ms, about 24.8 days. It is applied before the conversion because a
    // huge unsigned value could turn negative in the signed duration. Zero passes unchanged.
    const auto period = std::chrono::milliseconds(
        std::min<std::uint64_t>(milliseconds, std::numeric_limits<std::int32_t>::max()));
    try {
      auto held = std::make_shared<Ref<abi::ITimerHandler>>(Ref<abi::ITimerHandler>::share(handler));
      face->handlers_->repeat(key_of(handler, Kind::timer), period,
                              [held](unsigned) { (*held)->vtbl->onTimer(held->get()); });
    } catch (...) {
      return abi::kResultFalse;
    }
    return abi::kResultOk;
  }

  static abi::tresult unregisterTimer(abi::IRunLoop* self, abi::ITimerHandler* handler) noexcept {
    if (!handler) return abi::kInvalidArgument;
    return from(self)->handlers_->remove_key(key_of(handler, Kind::timer)) ? abi::kResultOk : abi::kResultFalse;
  }

  static constexpr abi::IRunLoopVtbl table{{&queryInterface, &addRef, &release},
                                           &registerEventHandler,
                                           &unregisterEventHandler,
                                           &registerTimer,
                                           &unregisterTimer};
};

// Neither pointer takes a reference, so the owner and its handlers must outlive the face.
RunLoopFace::RunLoopFace(abi::FUnknown* owner, LoopHandlers& handlers) noexcept
    : iface{&Calls::table}, owner_(owner), handlers_(&handlers) {}

}  // namespace native_engine::plugins::vst3
