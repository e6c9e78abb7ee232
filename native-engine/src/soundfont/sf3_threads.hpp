// The thread pool of one SF3 conversion: a count of jobs handed out in order to a few threads, the
// calling one among them, all joined before it returns.
//
// Threads: started and joined by the one call; a job runs on any of them. Starting a thread may
// fail (fewer threads do the same work) or throw; what a job throws is rethrown once all ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "base/threads.hpp"

namespace native_engine::sf3 {

// How many processors this process may run on.
unsigned processors() noexcept;

// Runs `job(k)` once for every k below `count`, in that order, on up to `threads` threads, the
// calling one among them; a job that answers false ends the handing out. Rethrows what a job
// threw (an allocation the system refused), once every thread has ended.
template <class Job>
void run_on_threads(std::size_t count, unsigned threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::exception_ptr> thrown(threads);
  const auto work = [&](unsigned worker) noexcept {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) return;
        if (!job(k)) stop.store(true, std::memory_order_relaxed);
      }
    } catch (...) {
      thrown[worker] = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);  // so that keeping a started thread never throws
  try {
    for (unsigned worker = 1; worker < threads && worker < count; ++worker) {
      auto started = threads::start("sf3-decode", "gm", [&work, worker] { work(worker); });
      if (!started) break;  // fewer threads: the same bytes, later
      helpers.push_back(std::move(*started));
    }
  } catch (...) {
    // No room for another thread's start: the ones running and this one do the work.
  }
  work(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& error : thrown)
    if (error) std::rethrow_exception(error);
}

}  // namespace native_engine::sf3
