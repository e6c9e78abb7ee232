// heard_clock: `HeardClock` maps a moment to the project time heard at the output. The render
// callback writes it once per buffer; recording places takes by it, MIDI forwarding stamps device
// notes with it and jobs ask it whether the transport plays.
//
// Threads: the writer only try-locks; readers lock briefly. It lives beside the device layer
// because both the output and the capture side need it.
#pragma once

#include <chrono>
#include <optional>

#include "base/guarded.hpp"

namespace native_engine::audio {

// Which project time is sounding at the output at a given moment.
class HeardClock {
public:
  using Instant = std::chrono::steady_clock::time_point;
  // Audio thread: stores the moment heard, its project time and the transport flag; skips the
  // buffer when the lock is busy or broken. Never waits.
  void publish(Instant heard, double seconds, bool playing) noexcept;
  // The project seconds heard at `moment`; none before the first buffer, while the transport
  // stops, or when the lock is marked broken.
  std::optional<double> project_time_at(Instant moment);

  struct Heard {
    std::optional<Instant> heard;
    double seconds = 0;
    bool playing = false;
  };
  Guarded<Heard> state;
};

}  // namespace native_engine::audio
