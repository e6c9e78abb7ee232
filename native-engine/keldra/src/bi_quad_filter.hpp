// The resonant low-pass filter of a voice (the Audio EQ Cookbook's biquad). A cutoff at or above
// 0.499 of the sample rate switches it off: the block then passes unchanged, and the state follows
// the signal so that the filter can come back without a click.
//
// Threads: one voice, one thread; allocation-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace keldra {

class BiQuadFilter {
public:
  explicit BiQuadFilter(std::int32_t sample_rate) noexcept : sample_rate_(sample_rate) {}

  void clear_buffer_rt() noexcept { x1_ = x2_ = y1_ = y2_ = 0; }
  // `resonance` is linear (1 = no peak). Off above the limit, keeping the last coefficients.
  void set_low_pass_filter_rt(float cutoff_hz, float resonance) noexcept;
  void process(std::span<float> block) noexcept;
  // `process` for four active filters at once, each on its own block of `frames` frames, one filter
  // a vector lane: the same output, bit for bit, at about the cost of one.
  static void process_four(const std::array<BiQuadFilter*, 4>& filters, const std::array<float*, 4>& blocks,
                           std::size_t frames) noexcept;

  bool active() const noexcept { return active_; }

private:
  std::int32_t sample_rate_;
  float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
  bool active_ = false;
};

}  // namespace keldra
