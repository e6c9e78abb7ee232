#include "lfo.hpp"

#include <cmath>

namespace keldra {

void Lfo::start_rt(double delay_seconds, double frequency_hz) noexcept {
  value_ = 0;
  processed_ = 0;
  active_ = frequency_hz > 0.001;
  if (active_) {
    delay_ = delay_seconds;
    period_ = 1.0 / frequency_hz;
  }
}

void Lfo::process_rt() noexcept {
  if (!active_) return;
  processed_ += samples_per_call_;
  const double t = static_cast<double>(processed_) / sample_rate_;
  if (t < delay_) {
    value_ = 0;
    return;
  }
  const double phase = std::fmod(t - delay_, period_) / period_;
  if (phase < 0.25) value_ = static_cast<float>(4 * phase);
  else if (phase < 0.75) value_ = static_cast<float>(4 * (0.5 - phase));
  else value_ = static_cast<float>(4 * (phase - 1));
}

}  // namespace keldra
