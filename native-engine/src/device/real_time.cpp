#include "device/real_time.hpp"

#include <pthread.h>

#include <algorithm>

namespace native_engine::audio {
namespace {

// High, yet below the top of the range, which belongs to the system's own watchdogs.
constexpr int high_priority = 80;

}  // namespace

RealTimeTask::~RealTimeTask() {
  if (joined_) (void)pthread_setschedparam(pthread_self(), policy_, &previous_);
}

std::optional<RealTimeTask> real_time_priority() noexcept {
  int policy = 0;
  sched_param previous{};
  if (pthread_getschedparam(pthread_self(), &policy, &previous) != 0) return std::nullopt;
  sched_param wanted{};
  wanted.sched_priority =
      std::clamp(high_priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) != 0) return std::nullopt;
  return RealTimeTask(policy, previous);
}

}  // namespace native_engine::audio
