// A voice's low-frequency oscillator (one for vibrato, one for modulation): a triangle that waits
// out its delay, then starts at 0 and rises first. It advances one block per call; its value is
// worked out only when asked for, so that a voice that does not hear it pays nothing for it.
//
// Threads: one voice, one thread; allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldra {

class Lfo {
public:
  Lfo(std::int32_t sample_rate, std::size_t samples_per_call) noexcept
      : samples_per_call_(samples_per_call), sample_rate_(sample_rate) {}

  // A frequency of 0.001 Hz or less leaves the LFO inactive, at value 0.
  void start_rt(double delay_seconds, double frequency_hz) noexcept;
  void process_rt() noexcept;

  // The value at the end of the last call, from -1 to 1. A division and a remainder: ask once a block.
  float value() const noexcept;
  bool active() const noexcept { return active_; }

private:
  std::size_t samples_per_call_;
  double delay_ = 0, period_ = 0;
  std::uint64_t processed_ = 0;
  std::int32_t sample_rate_;
  bool active_ = false;
};

}  // namespace keldra
