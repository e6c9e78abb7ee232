// The compressor and the limiter: one look-ahead gain computer (dynamics.hpp), the limiter being a
// compressor with ratio 20, no knee and a 1 ms attack.
#include <algorithm>
#include <cmath>

#include "effects/dynamics.hpp"
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

void Insert::retune_dynamics(Compressor& c) noexcept {
  const float sr = sample_rate_;
  if (type_ == Type::compressor) {
    c.threshold = params_[0];
    c.ratio = std::max(params_[1], 1.0f);
    c.knee = std::max(params_[4], 0.0f);
    c.attack = time_coefficient(std::max(params_[2] / 1000.0f, 0.0001f), sr);
    c.release = time_coefficient(std::max(params_[3] / 1000.0f, 0.001f), sr);
    const float full_scale = static_curve(0.0f, {c.threshold, c.ratio, c.knee});
    // 60 % of the reduction at full scale comes back, on top of the chosen makeup.
    c.makeup = db_to_gain(params_[5]) * std::pow(1.0f / std::max(db_to_gain(full_scale), 0.000001f), 0.6f);
  } else {
    c.threshold = params_[0];
    c.ratio = 20.0f;
    c.knee = 0.0f;
    c.attack = time_coefficient(0.001f, sr);
    c.release = time_coefficient(std::max(params_[1] / 1000.0f, 0.001f), sr);
    c.makeup = c.threshold < 0.0f ? std::pow(1.0f / std::max(db_to_gain(0.95f * c.threshold), 0.000001f), 0.6f)
                                  : 1.0f;
  }
}

void Insert::process_compressor_rt(Compressor& c, std::span<float> left, std::span<float> right) noexcept {
  const DynamicsCurve curve{c.threshold, c.ratio, c.knee};
  std::array<float, chunk_frames> gains;
  for (std::size_t first = 0; first < left.size(); first += chunk_frames) {
    const std::size_t n = std::min(chunk_frames, left.size() - first);
    const std::span<float> l = left.subspan(first, n), r = right.subspan(first, n);
    const std::span<float> g = std::span(gains).first(n);
    // Both channels share one detector on the undelayed input.
    detector_targets_rt(l, r, curve, g);
    c.envelope = follow_envelope_rt(c.envelope, c.attack, c.release, g);
    envelope_gains_rt(g, c.makeup);
    // The gain reacts to audio it is applied to only after the look-ahead: once the chunk is in
    // the lines, frame i's delayed sample lies look-ahead + n − 1 − i before the newest.
    c.left.push(l);
    c.right.push(r);
    const auto oldest = static_cast<float>(c.look_ahead + n - 1);
    c.left.read_run(oldest, l);
    c.right.read_run(oldest, r);
    for (std::size_t i = 0; i < n; ++i) {
      l[i] *= g[i];
      r[i] *= g[i];
    }
  }
}

float Insert::gain_envelope_db() const noexcept {
  if (const auto* c = std::get_if<Compressor>(&kind_)) return c->envelope;
  return 0.0f;
}

}  // namespace native_engine::effects
