#include "server/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <thread>

#include "base/threads.hpp"

namespace native_engine::runtime {
namespace {

// A pool thread that found nothing to do for this long ends; a later job starts a new one.
constexpr auto idle_end = std::chrono::seconds(10);

}  // namespace

bool BlockingPool::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queued.push_back(std::move(work));
    state_->ready.notify_one();
    if (state_->queued.size() <= state_->idle) return true;  // a waiting thread takes it
  }
  // Every thread is busy: one more. Should it not start, the work waits for a busy thread.
  return threads::spawn("blocking", "server", [state = state_] { serve(state); }).has_value();
}

void BlockingPool::serve(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    if (!state->queued.empty()) {
      auto work = std::move(state->queued.front());
      state->queued.pop_front();
      lock.unlock();
      threads::guarded_entry("server", "a blocking task", work);
      lock.lock();
      continue;
    }
    ++state->idle;
    const bool woken = state->ready.wait_for(lock, idle_end, [&] { return !state->queued.empty(); });
    --state->idle;
    if (!woken) return;
  }
}

Runtime::Runtime(std::size_t workers) : workers_(workers) {}

Runtime::~Runtime() {
  stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

void Runtime::run() {
  auto guard = boost::asio::make_work_guard(context_);
  for (std::size_t i = 1; i < workers_; ++i)
    threads_.emplace_back([this] { threads::guarded_entry("server", "a runtime worker", [this] { context_.run(); }); });
  threads::guarded_entry("server", "the runtime", [this] { context_.run(); });
}

void Runtime::stop() { context_.stop(); }

}  // namespace native_engine::runtime
