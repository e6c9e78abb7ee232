/*
 * Keeps a count of samples since start_rt and turns it into a triangle value on request, so a
 * restart needs only the count reset.
 */
#include "lfo.hpp"

#include <cmath>

namespace keldra {

void Lfo::start_rt(double delay_seconds, double frequency_hz) noexcept {
  processed_ = 0;
  active_ = frequency_hz > 0.001;
  if (active_) {
    delay_ = delay_seconds;
    period_ = 1.0 / frequency_hz;
  }
}

void Lfo::process_rt() noexcept {
  if (active_) processed_ += samples_per_call_;
}

float Lfo::value() const noexcept {
  if (!active_) return 0;
  const double t = static_cast<double>(processed_) / sample_rate_;
  if (t < delay_) return 0;
  // At 1 Hz without delay, 0.25 s gives 1, 0.5 s gives 0 and 0.75 s gives -1.
  const double phase = std::fmod(t - delay_, period_) / period_;
  if (phase < 0.25) return static_cast<float>(4 * phase);
  if (phase < 0.75) return static_cast<float>(4 * (0.5 - phase));
  return static_cast<float>(4 * (phase - 1));
}

}  // namespace keldra
