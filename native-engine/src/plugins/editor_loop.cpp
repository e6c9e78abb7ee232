#include "plugins/editor_loop.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace native_engine::plugins {

namespace {

// Filled once and never emptied, as the main-thread runner's slot: readers need no lock.
std::atomic<EditorLoop*> EDITOR_LOOP{nullptr};

// Ids are unique in the process, since every owner shares the one loop.
std::atomic<EditorLoop::Id> next_id{1};

unsigned poll_events(unsigned events) {
  unsigned asked = 0;
  if (events & EditorLoop::readable) asked |= POLLIN;
  if (events & EditorLoop::writable) asked |= POLLOUT;
  return asked;
}

unsigned happened_of(short revents) {
  unsigned happened = 0;
  if (revents & (POLLIN | POLLHUP)) happened |= EditorLoop::readable;
  if (revents & POLLOUT) happened |= EditorLoop::writable;
  if (revents & (POLLERR | POLLNVAL)) happened |= EditorLoop::failed;
  return happened;
}

}  // namespace

void set_editor_loop(std::unique_ptr<EditorLoop> loop) {
  EditorLoop* expected = nullptr;
  if (loop && EDITOR_LOOP.compare_exchange_strong(expected, loop.get(), std::memory_order_acq_rel))
    (void)loop.release();  // owned by the slot from now on
}

EditorLoop* editor_loop() noexcept { return EDITOR_LOOP.load(std::memory_order_acquire); }

void notify_embedded(void* window) {
  if (EditorLoop* loop = editor_loop()) loop->embedded(window);
}

LoopHandlers::~LoopHandlers() { clear(); }

LoopHandlers::Id LoopHandlers::watch(std::uintptr_t key, int fd, unsigned events, Call call) {
  return add(Entry{0, key, fd, events, std::make_shared<Call>(std::move(call))}, {});
}

LoopHandlers::Id LoopHandlers::repeat(std::uintptr_t key, std::chrono::milliseconds period, Call call) {
  // A period of 0 would run the plug-in whenever the loop is idle, that is all the time.
  return add(Entry{0, key, -1, 0, std::make_shared<Call>(std::move(call))},
             std::max(period, std::chrono::milliseconds(1)));
}

LoopHandlers::Id LoopHandlers::add(Entry entry, std::chrono::milliseconds period) {
  entry.id = next_id.fetch_add(1, std::memory_order_relaxed);
  // The loop holds only a weak reference: a removed handler is gone even for a callback already due.
  auto reach = [weak = std::weak_ptr<Call>(entry.call)](unsigned happened) {
    if (auto call = weak.lock()) (*call)(happened);
  };
  std::lock_guard guard(lock_);
  // Told under the lock, so that a removal racing with this registration cancels after it.
  if (EditorLoop* loop = editor_loop()) {
    if (entry.fd >= 0)
      loop->watch(entry.id, entry.fd, entry.events, std::move(reach));
    else
      loop->repeat(entry.id, period, [reach = std::move(reach)] { reach(0); });
  }
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

template <class Match>
bool LoopHandlers::remove_where(Match match) {
  std::vector<Entry> removed;
  {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!match(*it)) {
        ++it;
        continue;
      }
      if (EditorLoop* loop = editor_loop()) loop->cancel(it->id);
      removed.push_back(std::move(*it));
      it = entries_.erase(it);
    }
  }
  // Released outside the lock: a handler's last release may call back into its plug-in.
  return !removed.empty();
}

bool LoopHandlers::remove(Id id) {
  return remove_where([id](const Entry& entry) { return entry.id == id; });
}

bool LoopHandlers::remove_key(std::uintptr_t key) {
  return remove_where([key](const Entry& entry) { return entry.key == key; });
}

bool LoopHandlers::remove_fd(int fd) {
  return fd >= 0 && remove_where([fd](const Entry& entry) { return entry.fd == fd; });
}

bool LoopHandlers::watches_fd(int fd) const {
  std::lock_guard guard(lock_);
  for (const Entry& entry : entries_)
    if (fd >= 0 && entry.fd == fd) return true;
  return false;
}

void LoopHandlers::clear() {
  remove_where([](const Entry&) { return true; });
}

std::size_t LoopHandlers::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void LoopHandlers::run_each_once() {
  std::vector<Entry> now;
  {
    std::lock_guard guard(lock_);
    now = entries_;  // copies share the calls
  }
  auto still_there = [this](Id id) {
    std::lock_guard guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& entry) { return entry.id == id; });
  };
  for (const Entry& entry : now) {
    // An earlier handler of this run may have removed a later one.
    if (!still_there(entry.id)) continue;
    if (entry.fd < 0) {
      (*entry.call)(0);
      continue;
    }
    pollfd asked{entry.fd, static_cast<short>(poll_events(entry.events)), 0};
    if (::poll(&asked, 1, 0) <= 0) continue;
    if (const unsigned happened = happened_of(asked.revents) & (entry.events | EditorLoop::failed))
      (*entry.call)(happened);
  }
}

}  // namespace native_engine::plugins
