// AllocGuard: a test scope that fails the running test when operator new or operator delete runs
// on this thread inside it. Wrap it around every real-time call under test (render_rt, process,
// step functions) so an allocation on the audio path shows up as a failure, not as a glitch.
//
// The counting lives in tests/support_alloc_guard.cpp, which replaces the global operator new and
// delete for the whole test program (they forward to malloc and free, so AddressSanitizer still
// sees every block). Other threads are not counted. Keep assertions outside the scope: a failing
// EXPECT allocates its message.
#pragma once

#include <cstddef>

namespace test_support {

class AllocGuard {
public:
  AllocGuard() noexcept;
  // Fails the test (ADD_FAILURE) when anything was allocated or freed on this thread in the scope.
  ~AllocGuard();
  AllocGuard(const AllocGuard&) = delete;
  AllocGuard& operator=(const AllocGuard&) = delete;

  // Allocations plus frees counted so far in this scope.
  std::size_t count() const noexcept;

private:
  std::size_t start_;
};

// Allocations plus frees made on this thread since it started, whether guarded or not.
std::size_t alloc_count() noexcept;

// While one lives, every operator new of at least `bytes`, on any thread, throws std::bad_alloc,
// as when the system has no room left for a large block. One at a time; small blocks still work.
class FailLargeAllocations {
public:
  explicit FailLargeAllocations(std::size_t bytes) noexcept;
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;

  // How many allocations it refused so far.
  std::size_t refused() const noexcept;
};

}  // namespace test_support
