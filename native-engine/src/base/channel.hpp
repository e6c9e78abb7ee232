// An unbounded multi-producer, single-consumer channel: the engine's queue for requests and texts
// that cross threads without a fixed bound (audio-host requests, its failure texts, the MIDI hub's
// wake-ups, a page's outbox). `make_channel<T>()` gives a copyable `Sender` and a move-only
// `Receiver`. A send fails once the receiver is gone; the receiver sees "closed" once every sender
// is gone and the queue is empty.
//
// Threads: any; senders and the receiver may live on different threads. `send` takes a short
// lock and allocates, so it is not for the audio thread. `receive_until` blocks up to a deadline;
// `try_receive` never waits. An asynchronous consumer installs a waker, called after each send
// and when the last sender goes, outside the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace native_engine {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> waker;
};
}  // namespace channel_detail

template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the item; false (the item is dropped) when the receiver is gone or this sender is empty.
  bool send(T item) {
    if (!state_) return false;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      waker = state_->waker;
    }
    state_->ready.notify_one();
    if (waker) waker();
    return true;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waker = state_->waker;
    }
    state_->ready.notify_all();
    if (waker) waker();
    state_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

// What a waiting receive ends with.
enum class Received { item, timeout, closed };

template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Never waits: the oldest item, or none when the queue is empty.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits until an item arrives, the deadline passes or every sender is gone (and nothing is left).
  template <class Clock, class Duration>
  std::pair<Received, std::optional<T>> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!state_) return {Received::closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (auto item = pop_locked()) return {Received::item, std::move(item)};
    return {state_->senders == 0 ? Received::closed : Received::timeout, std::nullopt};
  }

  // True when every sender is gone and nothing is left to take.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Calls `each` with every queued item, oldest first, under the channel's lock (so `each` must not
  // use this channel).
  template <class Each>
  void visit_pending(Each&& each) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    for (const auto& item : state_->items) each(item);
  }

  // The waker runs on the sending thread after each send and when the last sender goes; it must
  // not send on this channel. Replaces an earlier one.
  void set_waker(std::function<void()> waker) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
  }

private:
  std::optional<T> pop_locked() {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }
  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // freed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->waker = nullptr;
      dropped.swap(state_->items);
    }
    state_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace native_engine
