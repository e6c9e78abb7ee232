#include <algorithm>

#include "audio.hpp"

namespace native_engine::audio {

// Until the render steps are connected the callback only keeps the output silent.
void render_buffer(Guarded<AudioState>& state, std::span<float> out, std::chrono::nanoseconds, std::uint32_t,
                   std::uint32_t) noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  auto access = state.try_lock();
  if (!access) LOCK_MISSES.fetch_add(1);
}

}  // namespace native_engine::audio
