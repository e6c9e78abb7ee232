/*
 * Counts the bytes held against one limit and ties them to shares that return them. A share's
 * `grow` takes from the shared counter before raising its own count; `shrink` returns bytes, also
 * for move assignment and the destructor. The counter publishes no other data, so relaxed ordering
 * is enough.
 */
#include "media/clip_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace native_engine::media {

bool ClipBudget::try_take(std::size_t bytes) noexcept {
  auto used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids a wrapping `used + bytes`: with limit 100 and 70 used, 30
    // fits and 31 does not.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void ClipBudget::give_back(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

std::size_t default_memory_budget() noexcept {
  const std::size_t physical = physical_memory();
  if (physical == 0) return std::size_t{1} << 30;  // unknown: 1 GiB
  return physical / 4;
}

ClipShare::ClipShare(ClipShare&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ClipShare& ClipShare::operator=(ClipShare&& other) noexcept {
  if (this != &other) {
    // The old bytes must go back before `budget_` is replaced, or they would reach the wrong
    // budget.
    shrink(bytes_);
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ClipShare::~ClipShare() { shrink(bytes_); }

bool ClipShare::grow(std::size_t bytes) noexcept {
  if (budget_ && !budget_->try_take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void ClipShare::shrink(std::size_t bytes) noexcept {
  bytes = std::min(bytes, bytes_);
  if (budget_) budget_->give_back(bytes);
  bytes_ -= bytes;
}

}  // namespace native_engine::media
