// pro_audio: the output thread's real-time scheduling, as the "Pro Audio" multimedia task gives it
// on Windows: here the first-in first-out real-time policy at a high priority, and back to the
// thread's previous policy when the task is left.
//
// Threads: the output thread joins and leaves for itself; a task never moves to another thread.
#pragma once

#include <sched.h>

#include <optional>
#include <utility>

namespace native_engine::wasapi_low {

// The calling thread's place in the real-time class; leaving it (destruction) restores the policy
// and priority the thread had before, a failure of that being ignored.
class ProAudioTask {
 public:
  ProAudioTask(int previous_policy, sched_param previous) noexcept
      : policy_(previous_policy), previous_(previous) {}
  ProAudioTask(ProAudioTask&& other) noexcept
      : policy_(other.policy_), previous_(other.previous_), joined_(std::exchange(other.joined_, false)) {}
  ProAudioTask(const ProAudioTask&) = delete;
  ProAudioTask& operator=(const ProAudioTask&) = delete;
  ProAudioTask& operator=(ProAudioTask&&) = delete;
  ~ProAudioTask();

 private:
  int policy_;
  sched_param previous_;
  bool joined_ = true;
};

// Joins the calling thread to the real-time class at a high priority; none when the system refuses
// (as it does for a process without the right, the usual case in a container).
std::optional<ProAudioTask> pro_audio_priority() noexcept;

}  // namespace native_engine::wasapi_low
