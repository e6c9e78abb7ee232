// frame_clock: where a stream's buffers sit in time, by the frames the stream has counted. A
// callback's own moment jitters by whole periods on a loaded machine (the thread wakes late, then
// catches up), but frame n of a running stream always sits n / rate after its first one. So each
// buffer is placed at origin + frames counted / rate, where the origin is the earliest that the
// recent buffers' moments allow: lateness only ever pushes a moment later, never earlier.
//
// The origin is the least over a window of about a second, so a stalled stream or the drift
// between the device's clock and the system's is taken up within that window. A cycle the stream
// skipped makes its count lag the device by a period for good: once a run of buffers all sit that
// much later, the origin moves to the least of them. A run that was only late moves it back at
// the next buffer on time.
//
// Threads: one stream's callback thread; no lock, no allocation.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace native_engine::audio {

class FrameClock {
public:
  using Instant = std::chrono::steady_clock::time_point;
  // Callback thread, once per buffer: the moment of the buffer's first frame by the frames counted
  // before it, given the moment the callback measured for that frame; then counts `frames`. A
  // rate of 0, or a new rate, starts the count over.
  Instant place_rt(Instant measured, std::size_t frames, std::uint32_t rate) noexcept;
  // Frames counted since the count started.
  std::uint64_t counted() const noexcept { return counted_; }

private:
  static constexpr std::size_t windows = 4;  // each a quarter of a second of frames
  std::int64_t origin() const noexcept;
  void restart(std::int64_t origin) noexcept;

  std::uint64_t counted_ = 0;
  std::uint32_t rate_ = 0;
  std::uint64_t window_end_ = 0;  // the frame count where the current window ends
  std::size_t current_ = 0;
  std::array<std::int64_t, windows> least_{};  // per window: the earliest origin its buffers gave (ns)
  std::size_t later_run_ = 0;      // buffers in a row that sat at least half of one later than the origin
  std::int64_t later_least_ = 0;   // the earliest origin that run gave
};

}  // namespace native_engine::audio
