#include "bi_quad_filter.hpp"

#include <cmath>
#include <numbers>

namespace keldra {

void BiQuadFilter::set_low_pass_filter_rt(float cutoff_hz, float resonance) noexcept {
  active_ = cutoff_hz < 0.499f * static_cast<float>(sample_rate_);
  if (!active_) return;
  // Lowers the quality a little near 1 so that a flat setting stays flat (1 - 1/sqrt(2)).
  const float q = resonance - 0.29289323f / (1 + 6 * (resonance - 1));
  // A quality of 0 or below (a bank's resonance far below 0 dB) would make the filter unstable and
  // fill the mix, and the reverb after it, with infinities: such a region plays unfiltered.
  if (!(q > 0) || !std::isfinite(q)) {
    active_ = false;
    return;
  }
  const double w = 2 * std::numbers::pi * cutoff_hz / sample_rate_;
  const double cos_w = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1 + alpha;
  b0_ = static_cast<float>((1 - cos_w) * 0.5 / a0);
  b1_ = static_cast<float>((1 - cos_w) / a0);
  b2_ = b0_;
  a1_ = static_cast<float>(-2 * cos_w / a0);
  a2_ = static_cast<float>((1 - alpha) / a0);
}

void BiQuadFilter::process(std::span<float> block) noexcept {
  if (!active_) {
    const auto n = block.size();
    if (n >= 1) x1_ = y1_ = block[n - 1];
    if (n >= 2) x2_ = y2_ = block[n - 2];
    return;
  }
  // Coefficients and state in locals: stores into the block could otherwise alias the members and
  // force a reload and a store of each on every sample.
  const float b0 = b0_, b1 = b1_, b2 = b2_, a1 = a1_, a2 = a2_;
  float x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
  for (float& sample : block) {
    const float x = sample;
    const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    sample = y;
  }
  x1_ = x1;
  x2_ = x2;
  y1_ = y1;
  y2_ = y2;
}

void BiQuadFilter::process_four(const std::array<BiQuadFilter*, 4>& filters, const std::array<float*, 4>& blocks,
                                std::size_t frames) noexcept {
  // One filter's recursion waits on its last output every sample; four side by side share that wait.
  using Lanes = float __attribute__((vector_size(16)));
  const auto gather = [&filters](float BiQuadFilter::*member) noexcept {
    return Lanes{filters[0]->*member, filters[1]->*member, filters[2]->*member, filters[3]->*member};
  };
  const Lanes b0 = gather(&BiQuadFilter::b0_), b1 = gather(&BiQuadFilter::b1_), b2 = gather(&BiQuadFilter::b2_);
  const Lanes a1 = gather(&BiQuadFilter::a1_), a2 = gather(&BiQuadFilter::a2_);
  Lanes x1 = gather(&BiQuadFilter::x1_), x2 = gather(&BiQuadFilter::x2_);
  Lanes y1 = gather(&BiQuadFilter::y1_), y2 = gather(&BiQuadFilter::y2_);
  for (std::size_t i = 0; i < frames; ++i) {
    const Lanes x{blocks[0][i], blocks[1][i], blocks[2][i], blocks[3][i]};
    const Lanes y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    for (int lane = 0; lane < 4; ++lane) blocks[lane][i] = y[lane];
  }
  for (int lane = 0; lane < 4; ++lane) {
    BiQuadFilter& filter = *filters[lane];
    filter.x1_ = x1[lane];
    filter.x2_ = x2[lane];
    filter.y1_ = y1[lane];
    filter.y2_ = y2[lane];
  }
}

}  // namespace keldra
