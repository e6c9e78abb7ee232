#include "device/frame_clock.hpp"

#include <algorithm>

namespace native_engine::audio {
namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::size_t skip_run = 8;  // buffers in a row that show a skipped cycle

// The time `frames` take at `rate`, in nanoseconds, without overflow for any real stream.
std::int64_t frames_ns(std::uint64_t frames, std::uint32_t rate) noexcept {
  return static_cast<std::int64_t>(frames / rate) * ns_per_second +
         static_cast<std::int64_t>((frames % rate) * ns_per_second / rate);
}

}  // namespace

std::int64_t FrameClock::origin() const noexcept { return *std::min_element(least_.begin(), least_.end()); }

void FrameClock::restart(std::int64_t origin) noexcept {
  least_.fill(origin);
  later_run_ = 0;
  current_ = 0;
  window_end_ = counted_ + std::max<std::uint64_t>(rate_ / windows, 1);
}

FrameClock::Instant FrameClock::place_rt(Instant measured, std::size_t frames, std::uint32_t rate) noexcept {
  if (rate == 0) return measured;
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(measured.time_since_epoch()).count();
  if (rate != rate_) {
    rate_ = rate;
    counted_ = 0;
    restart(at);
  }
  const std::int64_t candidate = at - frames_ns(counted_, rate_);
  if (candidate - origin() > ns_per_second) {
    restart(candidate);  // the stream stood still for longer than the window: its count starts a new run
  } else {
    if (counted_ >= window_end_) {
      current_ = (current_ + 1) % windows;
      least_[current_] = candidate;
      window_end_ = counted_ + std::max<std::uint64_t>(rate_ / windows, 1);
    }
    least_[current_] = std::min(least_[current_], candidate);
    // Half a buffer later than the origin, every time: the count lost frames the device played.
    if (candidate - origin() >= frames_ns(frames, rate_) / 2 && frames > 0) {
      later_least_ = later_run_ == 0 ? candidate : std::min(later_least_, candidate);
      if (++later_run_ >= skip_run) restart(later_least_);
    } else {
      later_run_ = 0;
    }
  }
  const std::int64_t placed = origin() + frames_ns(counted_, rate_);
  counted_ += frames;
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(placed)));
}

}  // namespace native_engine::audio
