// Guarded<T>: a value behind a mutex that remembers failure. When a holder's scope ends because an
// exception is unwinding through it, the value may be half-changed, so the lock is marked broken:
// from then on `lock` and `try_lock` refuse, and each caller takes the fallback its own code names
// ("The engine is not running", an empty copy, a default value).
//
// Threads: any. `lock` blocks; `try_lock` never waits and is the only form the audio thread uses.
// Neither allocates.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace native_engine {

template <class T>
class Guarded {
public:
  // Holds the lock for its lifetime; marks the owner broken when it is destroyed by unwinding.
  class Access {
  public:
    Access(Access&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    Access& operator=(Access&&) = delete;
    ~Access() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

  private:
    friend class Guarded;
    explicit Access(Guarded* owner) noexcept : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. None when the lock is marked broken.
  std::optional<Access> lock() {
    mutex_.lock();
    if (broken_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Access(this);
  }

  // Never waits: none when another thread holds the lock or the lock is marked broken.
  std::optional<Access> try_lock() noexcept {
    if (!mutex_.try_lock()) return std::nullopt;
    if (broken_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Access(this);
  }

  bool is_broken() const noexcept { return broken_.load(std::memory_order_acquire); }

  // Marks the lock broken by hand; for tests of the fallbacks and for code that detects a
  // half-done change without an exception.
  void mark_broken() noexcept { broken_.store(true, std::memory_order_release); }

private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace native_engine
