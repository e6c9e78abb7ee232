/*
 * Keeps one anchor, a moment and the project time heard then, and extrapolates other moments from
 * it.
 */
#include "device/heard_clock.hpp"

namespace native_engine::audio {

void HeardClock::publish(Instant heard, double seconds, bool playing) noexcept {
  auto access = state.try_lock();
  if (!access) return;
  (*access)->heard = heard;
  (*access)->seconds = seconds;
  (*access)->playing = playing;
}

std::optional<double> HeardClock::project_time_at(Instant moment) {
  Heard heard;
  {
    auto access = state.lock();
    if (!access) return std::nullopt;
    heard = **access;
  }
  if (!heard.heard || !heard.playing) return std::nullopt;
  // The difference is signed: with 10.0 s at the anchor, a moment 0.25 s earlier gives 9.75.
  return heard.seconds + std::chrono::duration<double>(moment - *heard.heard).count();
}

}  // namespace native_engine::audio
