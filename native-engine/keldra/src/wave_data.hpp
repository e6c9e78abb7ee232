// `WaveData`: a bank's sample points. Growing it leaves the new points unset, as every grower
// writes them next: a bank of a gigabyte is then not cleared first, and its pages are first
// touched by the threads that fill them.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace keldra {

template <class T>
struct UnsetAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using WaveData = std::vector<std::int16_t, UnsetAllocator<std::int16_t>>;

}  // namespace keldra
