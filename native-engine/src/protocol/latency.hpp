// latency: the note latency window. `publish` records the latency of every device note-on that the
// render callback reports and sends a summary of the last 64 in each `stats` message.
//
// Threads: owned by the `publish` task alone; no locks, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace native_engine::latency {

struct NoteLatency {
  float last_ms = 0;  // "lastMs"
  float avg_ms = 0;   // "avgMs": mean of the window
  float max_ms = 0;   // "maxMs": largest of the window, never below 0
  std::uint64_t count = 0;
  bool operator==(const NoteLatency&) const = default;
};

class LatencyWindow {
public:
  void record(float ms) noexcept;
  NoteLatency snapshot() const noexcept;

private:
  std::array<float, 64> values_{};
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  std::uint64_t count_ = 0;
  float last_ = 0;
};

}  // namespace native_engine::latency
