/*
 * Counts the processors the calling thread's affinity mask allows, else the hardware's threads,
 * and answers at least one.
 */
#include "soundfont/sf3_threads.hpp"

#include <sched.h>

#include <algorithm>

namespace native_engine::sf3 {

unsigned processors() noexcept {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace native_engine::sf3
