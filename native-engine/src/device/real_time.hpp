// real_time: an audio thread's place in the first-in first-out real-time class at a high priority,
// so that a busy machine does not starve the thread that feeds the output. Left again (the policy
// and priority the thread had before) when the task goes, unless it is kept for the thread's life.
//
// Threads: a task belongs to the thread that joined; it never moves to another one.
#pragma once

#include <sched.h>

#include <optional>
#include <utility>

namespace native_engine::audio {

class RealTimeTask {
 public:
  RealTimeTask(int previous_policy, sched_param previous) noexcept
      : policy_(previous_policy), previous_(previous) {}
  RealTimeTask(RealTimeTask&& other) noexcept
      : policy_(other.policy_), previous_(other.previous_), joined_(std::exchange(other.joined_, false)) {}
  RealTimeTask(const RealTimeTask&) = delete;
  RealTimeTask& operator=(const RealTimeTask&) = delete;
  RealTimeTask& operator=(RealTimeTask&&) = delete;
  // Restores the previous policy (a failure of that is ignored); must run on the joining thread.
  ~RealTimeTask();

  // The thread stays in the class until it ends: for a thread whose end is not its owner's to see
  // (a library's loop thread), where the task would otherwise be left on another thread.
  void keep_for_life() && noexcept { joined_ = false; }

 private:
  int policy_;
  sched_param previous_;
  bool joined_ = true;
};

// Joins the calling thread to the class; none when the system refuses (as it does for a process
// without the right, the usual case in a container). No allocation, no lock: one system call.
std::optional<RealTimeTask> real_time_priority() noexcept;

}  // namespace native_engine::audio
