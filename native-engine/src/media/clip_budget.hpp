// clip_budget: the memory that decoded clips may take, all of them together. A decode takes its
// storage from the budget before it allocates it and gives back what it frees, so an upload that
// would pass the budget stops at the first block that does not fit, not after it decoded whole.
// A finished clip keeps its share (`ClipShare`) until the clip itself is freed, also while players
// still hold a clip the library replaced.
//
// Threads: any; `try_take` and `give_back` are lock-free and never wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace native_engine::media {

class ClipBudget {
public:
  // `limit` bytes may be taken at once; 0 takes nothing.
  explicit ClipBudget(std::size_t limit) noexcept : limit_(limit) {}
  ClipBudget(const ClipBudget&) = delete;
  ClipBudget& operator=(const ClipBudget&) = delete;

  // Takes `bytes`; false (nothing taken) when that would pass the limit.
  bool try_take(std::size_t bytes) noexcept;
  void give_back(std::size_t bytes) noexcept;
  std::size_t limit() const noexcept { return limit_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The computer's physical memory in bytes; 0 when the system does not say.
std::size_t physical_memory() noexcept;
// A quarter of the computer's physical memory: the size of each of the engine's memory budgets
// (decoded clips, a loading SoundFont, a project's player) that the configuration does not name.
std::size_t default_memory_budget() noexcept;

// What one clip holds of a budget; given back when the share is destroyed. Move-only. An empty
// share (no budget) takes and gives nothing and never refuses.
class ClipShare {
public:
  ClipShare() = default;
  explicit ClipShare(std::shared_ptr<ClipBudget> budget) noexcept : budget_(std::move(budget)) {}
  ClipShare(ClipShare&& other) noexcept;
  ClipShare& operator=(ClipShare&& other) noexcept;
  ClipShare(const ClipShare&) = delete;
  ClipShare& operator=(const ClipShare&) = delete;
  ~ClipShare();

  // Adds `bytes` to the share; false (nothing added) when the budget has no room for them.
  bool grow(std::size_t bytes) noexcept;
  // Gives `bytes` of the share back (at most what it holds).
  void shrink(std::size_t bytes) noexcept;
  std::size_t bytes() const noexcept { return bytes_; }

private:
  std::shared_ptr<ClipBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace native_engine::media
