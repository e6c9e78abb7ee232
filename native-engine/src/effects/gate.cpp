// The noise gate: the level of the last 256 mono samples, checked every 10 ms against the
// threshold with 3 dB of hysteresis, opens and closes a one-pole gain.
#include <algorithm>
#include <cmath>

#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::process_gate_rt(Gate& g, std::span<float> left, std::span<float> right) noexcept {
  const float threshold = params_[0];
  const float attack_ms = params_[1], release_ms = params_[2];
  const float closed = db_to_gain(-6.0f * params_[3]);  // "ratio" closes in 6 dB steps
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float m = (left[i] + right[i]) * 0.5f;
    g.ring[g.index] = m * m;
    g.index = (g.index + 1) % g.ring.size();
    if (++g.counter >= g.hop) {
      g.counter = 0;
      float sum = 0.0f;
      for (float v : g.ring) sum += v;
      const float level = 20.0f * std::log10(std::sqrt(sum / 256.0f) + 1e-9f);
      const float limit = g.open ? threshold - 3.0f : threshold;  // 3 dB of hysteresis
      const bool now_open = level > limit;
      if (now_open != g.open || g.coefficient == 0.0f) {
        g.open = now_open;
        g.target = g.open ? 1.0f : closed;
        const float tau = (g.open ? attack_ms : release_ms) / 1000.0f / 3.0f;
        g.coefficient = time_coefficient(std::max(tau, 0.00001f), g.sample_rate);
      }
    }
    g.gain = (g.gain - g.target) * g.coefficient + g.target;
    left[i] *= g.gain;
    right[i] *= g.gain;
  }
}

bool Insert::gate_open() const noexcept {
  if (const auto* g = std::get_if<Gate>(&kind_)) return g->open;
  return true;
}

}  // namespace native_engine::effects
