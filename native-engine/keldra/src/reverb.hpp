// The synthesizer's reverb: eight parallel comb filters and four all-pass filters in series per
// side, with fixed room settings. One mono input block in, two output blocks out.
//
// Threads: built on the control side (all buffers are made here), then used by one thread;
// process() allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace keldra {

class CombFilter {
public:
  explicit CombFilter(std::size_t length);
  // Adds the outputs of four combs for `input` into `output` (the shorter of the two spans), into
  // each sample in the combs' order; four side by side cost about what one would.
  static void process_four(const std::array<CombFilter*, 4>& combs, std::span<const float> input,
                           std::span<float> output) noexcept;
  std::size_t length() const noexcept { return buffer_.size(); }
  // Whether the whole state is 0: then silence in gives silence out, wherever the index stands.
  bool silent() const noexcept;

private:
  std::vector<float> buffer_;
  std::size_t index_ = 0;
  float store_ = 0;
};

class AllPassFilter {
public:
  explicit AllPassFilter(std::size_t length);
  // Filters `block` in place.
  void process(std::span<float> block) noexcept;
  std::size_t length() const noexcept { return buffer_.size(); }
  bool silent() const noexcept;

private:
  std::vector<float> buffer_;
  std::size_t index_ = 0;
};

class Reverb {
public:
  static constexpr float input_gain = 0.015f;

  explicit Reverb(std::int32_t sample_rate);
  // Overwrites both outputs with the reverb of `input` (all three spans of one length).
  void process(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept;
  // `process`, except that a reverb whose tail has died away to exact silence and whose input is
  // silent does no work: it returns false and leaves the outputs as they are (its output would be
  // silence, and its state stays silent). Otherwise it processes and returns true.
  bool process_unless_silent(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept;

  // The buffer lengths, for inspection: combs then all-passes.
  std::array<std::size_t, 12> left_lengths() const;
  std::array<std::size_t, 12> right_lengths() const;

private:
  void run(std::span<const float> input, std::span<float> left, std::span<float> right) noexcept;
  bool state_is_silent() const noexcept;

  std::vector<CombFilter> combs_left_, combs_right_;
  std::vector<AllPassFilter> all_passes_left_, all_passes_right_;
  float same_side_ = 1.0f, other_side_ = 0.0f;
  // Silent input samples since the last sounding one, and whether every buffer is known to hold 0.
  std::size_t silent_input_ = 0;
  std::size_t longest_ = 0;
  std::size_t blocks_since_check_ = 0;
  bool silent_ = true;
};

}  // namespace keldra
