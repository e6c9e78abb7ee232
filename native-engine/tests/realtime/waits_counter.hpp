// CountedWaits: a scope that counts what the calling thread allocates, frees, locks and waits for
// while it is marked as rendering (`plugins::on_audio_thread`), through hooks that this test
// program alone compiles in (waits_counter.cpp). Other threads, and this one while unmarked, are
// not counted.
#pragma once

#include <cstddef>

namespace test_support {

struct WaitCounts {
  std::size_t allocations = 0;  // blocks allocated or freed
  std::size_t locks = 0;        // mutex and reader-writer locks taken (a try-lock is not counted)
  std::size_t waits = 0;        // condition variable and semaphore waits
  bool operator==(const WaitCounts&) const = default;
};

class CountedWaits {
public:
  CountedWaits() noexcept;
  ~CountedWaits();
  CountedWaits(const CountedWaits&) = delete;
  CountedWaits& operator=(const CountedWaits&) = delete;

  // What the marked thread did since the scope began, counted on any thread that counts.
  WaitCounts counts() const noexcept;

private:
  std::size_t allocations_, locks_, waits_;
};

}  // namespace test_support
