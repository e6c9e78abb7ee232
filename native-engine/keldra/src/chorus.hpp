// The synthesizer's chorus: a stereo delay whose length a sine LFO sweeps, the right side a quarter
// period ahead of the left. Its outputs hold only the delayed signal.
//
// Threads: built on the control side (all buffers are made here), then used by one thread;
// process() allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace keldra {

class Chorus {
public:
  // The delay sweeps from (delay - depth) to (delay + depth) seconds, once per LFO period.
  // All four values must be positive.
  Chorus(std::int32_t sample_rate, double delay_seconds, double depth_seconds, double lfo_hz);

  // Overwrites both outputs (all four spans of one length).
  void process(std::span<const float> input_left, std::span<const float> input_right,
               std::span<float> output_left, std::span<float> output_right) noexcept;
  // `process`, except that while both inputs are silent and the delay holds nothing but silence
  // it does no work: it returns false and leaves the outputs as they are (they would be silence),
  // moving on its sweep as `process` would. Otherwise it processes and returns true.
  bool process_unless_silent(std::span<const float> input_left, std::span<const float> input_right,
                             std::span<float> output_left, std::span<float> output_right) noexcept;

  std::size_t buffer_length() const noexcept { return buffer_left_.size(); }
  std::span<const float> delay_table() const noexcept { return delay_table_; }

private:
  float read(const std::vector<float>& buffer, std::size_t table_index) const noexcept;

  std::vector<float> buffer_left_, buffer_right_;
  std::vector<float> delay_table_;  // delays in samples, one LFO period
  std::size_t write_index_ = 0;
  std::size_t left_index_ = 0, right_index_ = 0;
  // Silent input frames since the last sounding one, up to the buffer's length (it is then all 0).
  std::size_t silent_input_ = 0;
};

}  // namespace keldra
