// A lock-free single-producer single-consumer ring of exact capacity that moves items, owned
// pointers included. `make_ring<T>(n)` gives the two ends: a `RingProducer` for the one thread that
// pushes and a `RingConsumer` for the one thread that pops. A ring of n takes n items and refuses
// the next one, leaving it with the caller.
//
// Threads: one producer, one consumer, each end used by one thread at a time. `try_push` and
// `try_pop` never wait, allocate or free (storage is made once, by `make_ring`), so both are safe
// on the audio thread as long as moving a T is. The storage lives while either end does.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace native_engine {

template <class T>
class SpscRing {
public:
  explicit SpscRing(std::size_t capacity)
      : capacity_(capacity), mask_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity) - 1),
        slots_(std::make_unique<std::optional<T>[]>(mask_ + 1)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Producer only. False when full; the item is then not moved from.
  bool try_push(T&& item) noexcept(std::is_nothrow_move_constructible_v<T>) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    // Acquire: the consumer's move out of the slot happens before we reuse it.
    if (tail - head_.load(std::memory_order_acquire) >= capacity_) return false;
    slots_[tail & mask_].emplace(std::move(item));
    // Release: the item is complete before the consumer sees the new tail.
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool try_push(const T& item) noexcept(std::is_nothrow_copy_constructible_v<T>) {
    T copy(item);
    return try_push(std::move(copy));
  }

  // Consumer only. None when empty.
  std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
    const auto head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    auto& slot = slots_[head & mask_];
    std::optional<T> item(std::move(*slot));
    slot.reset();  // the moved-from T owns nothing
    head_.store(head + 1, std::memory_order_release);
    return item;
  }

  // Either side; a snapshot that may be stale by the time it is read.
  std::size_t size() const noexcept {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  std::size_t capacity() const noexcept { return capacity_; }

private:
  const std::size_t capacity_;
  const std::size_t mask_;
  std::unique_ptr<std::optional<T>[]> slots_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next slot to pop; written by the consumer
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next slot to fill; written by the producer
};

template <class T>
class RingProducer {
public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}
  bool try_push(T&& item) noexcept { return ring_->try_push(std::move(item)); }
  bool try_push(const T& item) noexcept { return ring_->try_push(item); }
  std::size_t size() const noexcept { return ring_->size(); }
  std::size_t capacity() const noexcept { return ring_->capacity(); }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
  std::shared_ptr<SpscRing<T>> ring_;
};

template <class T>
class RingConsumer {
public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}
  std::optional<T> try_pop() noexcept { return ring_->try_pop(); }
  std::size_t size() const noexcept { return ring_->size(); }
  std::size_t capacity() const noexcept { return ring_->capacity(); }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
  std::shared_ptr<SpscRing<T>> ring_;
};

template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_ring(std::size_t capacity) {
  auto ring = std::make_shared<SpscRing<T>>(capacity);
  return {RingProducer<T>(ring), RingConsumer<T>(ring)};
}

}  // namespace native_engine
