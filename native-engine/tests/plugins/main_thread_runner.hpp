// A stand-in for the desktop shell's main-thread runner: a thread of its own plays the main
// thread, running jobs one at a time in their order of arrival, and a job handed in on that thread
// runs at once. While `quitting` is set, jobs are destroyed unrun, as when the event loop ended.
// The runner slot is filled once per process, so every test shares the one instance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "plugins/main_thread.hpp"

namespace test_support {

class TestMainRunner final : public native_engine::plugins::MainRunner {
public:
  TestMainRunner() : thread_([this] { loop(); }) {}
  ~TestMainRunner() override {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void run(native_engine::plugins::Job job) override {
    if (quitting.load()) return;  // destroyed unrun
    if (std::this_thread::get_id() == thread_.get_id()) {
      job();
      return;
    }
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  std::thread::id main_thread() const { return thread_.get_id(); }
  std::atomic<bool> quitting{false};

  // Runs on the runner's thread before each job handed in from another thread (none: nothing),
  // as the desktop program's own work between two plug-in calls would.
  void before_each_job(std::function<void()> look) {
    std::lock_guard guard(lock_);
    before_job_ = std::move(look);
  }

  // The process's runner, installed on first use.
  static TestMainRunner& installed() {
    static TestMainRunner* runner = [] {
      auto made = std::make_unique<TestMainRunner>();
      auto* kept = made.get();
      native_engine::plugins::set_main_runner(std::move(made));
      return kept;
    }();
    return *runner;
  }

private:
  void loop() {
    std::unique_lock guard(lock_);
    while (true) {
      wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      auto look = before_job_;
      guard.unlock();
      if (look) look();
      job();
      job = nullptr;
      guard.lock();
    }
  }

  std::mutex lock_;  // guards queue_, before_job_ and stopping_
  std::condition_variable wake_;
  std::deque<native_engine::plugins::Job> queue_;
  std::function<void()> before_job_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace test_support
