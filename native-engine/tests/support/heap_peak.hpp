// HeapPeak: the most bytes the heap held at once during a scope, above what it held when the scope
// began, as the sanitizer's allocator counts them through its malloc and free hooks: every thread
// and every library (a plug-in's own allocations too), one deterministic count, no timing. Only
// builds with AddressSanitizer count (`HeapPeak::counts()`); elsewhere a test skips.
//
// Threads: any number of scopes may not overlap (the peak is one for the process); the hooks run
// on every thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's interface (its header is not installed with g++).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                                         void (*on_free)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

namespace test_support {

class HeapPeak {
public:
  static constexpr bool counts() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }

  HeapPeak() noexcept {
    install();
    start_ = in_use().load();
    peak().store(start_);
  }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // The highest count above the start, so far.
  std::size_t bytes() const noexcept {
    const auto top = peak().load();
    return top > start_ ? static_cast<std::size_t>(top - start_) : 0;
  }

private:
  static std::atomic<std::int64_t>& in_use() {
    static std::atomic<std::int64_t> bytes{0};
    return bytes;
  }
  static std::atomic<std::int64_t>& peak() {
    static std::atomic<std::int64_t> bytes{0};
    return bytes;
  }
  static void on_malloc(const volatile void*, std::size_t size) noexcept {
    const auto now = in_use().fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    auto top = peak().load(std::memory_order_relaxed);
    while (now > top && !peak().compare_exchange_weak(top, now)) {
    }
  }
  static void on_free(const volatile void* pointer) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    if (pointer) in_use().fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
#else
    (void)pointer;
#endif
  }
  // Once per process: the sanitizer keeps hooks for good. Blocks allocated before it are freed
  // uncounted, so the count is only ever read as a difference.
  static void install() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    (void)installed;
#endif
  }

  std::int64_t start_ = 0;
};

}  // namespace test_support
