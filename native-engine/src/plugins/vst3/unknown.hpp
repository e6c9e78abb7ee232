// vst3 references: `Ref<I>` holds one reference to a VST 3 object (the plug-in's or the host's) and
// releases it when it goes; `query<I>` asks an object for another interface. `HostUnknown` gives a
// host object the three FUnknown slots over one shared reference count.
//
// Threads: a `Ref` is used by one thread at a time; the count of a host object is atomic, so the
// plug-in may add and release references on any thread. Nothing here allocates except `make_host`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "plugins/vst3/vst3_abi.hpp"

namespace native_engine::plugins::vst3 {

// Any VST 3 object, seen through its first three slots.
template <class I>
abi::FUnknown* as_unknown(I* object) noexcept {
  return reinterpret_cast<abi::FUnknown*>(object);
}

inline bool same_id(const std::uint8_t* id, const abi::Tuid& known) noexcept {
  return id && std::memcmp(id, known.data(), known.size()) == 0;
}

// One reference to an object behind interface I; moves, never copies (use `share`).
template <class I>
class Ref {
public:
  Ref() = default;
  // Takes over a reference that the caller already holds (a plug-in's answer, a new host object).
  static Ref adopt(I* object) noexcept { return Ref(object); }
  // Adds a reference of its own.
  static Ref share(I* object) noexcept {
    if (object) as_unknown(object)->vtbl->addRef(as_unknown(object));
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  void reset() noexcept {
    if (auto* object = std::exchange(object_, nullptr)) as_unknown(object)->vtbl->release(as_unknown(object));
  }
  // Gives up the reference to the caller, who must release it.
  I* detach() noexcept { return std::exchange(object_, nullptr); }
  I* get() const noexcept { return object_; }
  I* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

private:
  explicit Ref(I* object) noexcept : object_(object) {}
  I* object_ = nullptr;
};

// The object's interface I (by its ID), with a reference of its own; empty when it has none.
template <class I, class From>
Ref<I> query(From* object, const abi::Tuid& iid) noexcept {
  if (!object) return {};
  void* answer = nullptr;
  auto* unknown = as_unknown(object);
  if (unknown->vtbl->queryInterface(unknown, iid.data(), &answer) != abi::kResultOk || !answer) return {};
  return Ref<I>::adopt(static_cast<I*>(answer));
}

// The FUnknown slots of a host object type T: T's first member is `iface`, its table; T names its
// one interface as `T::iid` and holds `std::atomic<std::uint32_t> refs` (1 when made).
template <class T>
struct HostUnknown {
  static T* from(abi::FUnknown* self) noexcept { return reinterpret_cast<T*>(self); }

  static abi::tresult queryInterface(abi::FUnknown* self, const std::uint8_t* iid, void** obj) noexcept {
    if (!obj) return abi::kInvalidArgument;
    if (same_id(iid, abi::kFUnknownIid) || same_id(iid, T::iid)) {
      addRef(self);
      *obj = self;
      return abi::kResultOk;
    }
    *obj = nullptr;
    return abi::kNoInterface;
  }
  static std::uint32_t addRef(abi::FUnknown* self) noexcept {
    // Relaxed: taking a reference needs no order; whoever hands the pointer on already has one.
    return from(self)->refs.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static std::uint32_t release(abi::FUnknown* self) noexcept {
    // Acq-rel: every use through other references happens before the last one frees the record.
    const auto left = from(self)->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete from(self);
    return left;
  }
  static constexpr abi::FUnknownVtbl table{&queryInterface, &addRef, &release};
};

// A new host object of type T with one reference, owned by the answer.
template <class T, class... Args>
Ref<T> make_host(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace native_engine::plugins::vst3
