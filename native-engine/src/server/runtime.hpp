// runtime: the server's asynchronous runtime. An Asio io_context run by a fixed number of worker
// threads (the server's tasks: the accept loop, `publish`, `forward_midi`, one task per page) and
// a blocking pool for work that may take long (project rebuilds, uploads, the end of a recording,
// jobs): each piece runs on an idle pool thread, or on a new one when all are busy, so a long job
// never holds up another; idle pool threads end after a while.
//
// Threads: `spawn_blocking` from any thread; `run` on the thread that owns the runtime.
// Destroying the runtime stops its workers; blocking work that is still running goes on.
#pragma once

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace native_engine::runtime {

class BlockingPool {
public:
  // Runs the work on a pool thread, never on the caller's. An escaping exception ends only that
  // work, with one line. False when a new thread was needed and could not start (the work then
  // waits for a busy thread).
  bool spawn(std::function<void()> work);

private:
  struct State {
    std::mutex mutex;  // guards the fields below
    std::condition_variable ready;
    std::deque<std::function<void()>> queued;
    std::size_t idle = 0;  // threads waiting for work
  };
  static void serve(std::shared_ptr<State> state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class Runtime {
public:
  explicit Runtime(std::size_t workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context& context() noexcept { return context_; }
  BlockingPool& blocking() noexcept { return blocking_; }
  // Starts the worker threads and runs the context on the calling thread too, until `stop`.
  void run();
  // Ends `run` and the workers (any thread).
  void stop();

private:
  boost::asio::io_context context_;
  BlockingPool blocking_;
  std::size_t workers_;
  std::deque<std::thread> threads_;
};

}  // namespace native_engine::runtime
