// The global operator new and delete of the test program, replaced once here so that
// test_support::AllocGuard can count what each thread allocates and frees. Every form forwards to
// malloc / aligned_alloc / free, which the sanitizers still watch.
#include "support/alloc_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace {

// Constant-initialised, so touching it inside operator new never allocates.
constinit thread_local std::size_t events = 0;
// Blocks of at least this size are refused (FailLargeAllocations); any thread reads it.
constinit std::atomic<std::size_t> refused_from{std::numeric_limits<std::size_t>::max()};
constinit std::atomic<std::size_t> refusals{0};

// The limit itself is refused: with 1000 set, 999 bytes pass and 1000 throw. Relaxed order is
// enough because neither atomic publishes other data.
void refuse_when_large(std::size_t size) {
  if (size < refused_from.load(std::memory_order_relaxed)) return;
  refusals.fetch_add(1, std::memory_order_relaxed);
  throw std::bad_alloc();
}

// The event is counted before the outcome is known, so a refused or failed request counts too.
void* allocate(std::size_t size) {
  ++events;
  refuse_when_large(size);
  // malloc(0) may return null, which would look like exhaustion here, so an empty request takes
  // one byte.
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  ++events;
  refuse_when_large(size);
  const auto alignment = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: at alignment 64, 65 bytes
  // become 128 and 0 bytes become 64.
  const std::size_t rounded = ((size ? size : 1) + alignment - 1) / alignment * alignment;
  if (void* block = std::aligned_alloc(alignment, rounded)) return block;
  throw std::bad_alloc();
}

// Deleting null is not an event. A block freed on another thread than the one that allocated it
// adds one event to each thread's count.
void release(void* block) noexcept {
  if (!block) return;
  ++events;
  std::free(block);
}

}  // namespace

namespace test_support {

// Only remembers the running count and never resets it, so guards can nest and an outer one also
// sees what happens in an inner one.
AllocGuard::AllocGuard() noexcept : start_(events) {}

AllocGuard::~AllocGuard() {
  // Taken before reporting, because building the failure message allocates and would raise the
  // count.
  const std::size_t seen = events - start_;
  if (seen != 0) ADD_FAILURE() << seen << " allocations or frees inside an AllocGuard scope";
}

std::size_t AllocGuard::count() const noexcept { return events - start_; }

std::size_t alloc_count() noexcept { return events; }

// Limit and count are shared by the whole process, so a second live object would overwrite the
// first one's limit and clear its count.
FailLargeAllocations::FailLargeAllocations(std::size_t bytes) noexcept {
  refusals.store(0, std::memory_order_relaxed);
  refused_from.store(bytes, std::memory_order_relaxed);
}

FailLargeAllocations::~FailLargeAllocations() {
  // Goes back to the maximum, not to an earlier limit.
  refused_from.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
}

std::size_t FailLargeAllocations::refused() const noexcept { return refusals.load(std::memory_order_relaxed); }

}  // namespace test_support

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so a refusal becomes the null
  // that nothrow callers expect. The attempt stays counted.
  try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try { return allocate_aligned(size, align); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try { return allocate_aligned(size, align); } catch (...) { return nullptr; }
}

// Every form can share release, since free takes blocks from both malloc and aligned_alloc and
// needs neither size nor alignment.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }

TEST(AllocGuard, CountsAllocationsAndFreesOnThisThread) {
  std::size_t quiet_count = 0;
  {
    test_support::AllocGuard quiet;
    int on_stack[4] = {1, 2, 3, 4};
    // Read while the guard lives; on_stack[0] - 1 is 0, so the array is used without changing the
    // result.
    quiet_count = quiet.count() + static_cast<std::size_t>(on_stack[0] - 1);
  }
  EXPECT_EQ(quiet_count, 0u);

  // Alignment 64 is above what plain operator new usually guarantees, so a vector of these goes
  // through the aligned forms.
  struct alignas(64) Wide { double values[3]; };
  static volatile std::size_t length = 7;  // keeps the compiler from eliding the pairs below
  const std::size_t before = test_support::alloc_count();
  {
    std::vector<int> plain(length);
    std::vector<Wide> aligned(length);
    plain[0] = 1;
    aligned[0].values[0] = 1;
  }
  // Two vectors with one allocation and one free each make 4, the frees coming at the end of the
  // scope above.
  EXPECT_EQ(test_support::alloc_count() - before, 4u);
}
