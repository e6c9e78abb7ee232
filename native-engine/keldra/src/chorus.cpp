/*
 * Delays each input side through a circular buffer and reads it back at a fractional position that
 * a precomputed sine table moves. Both sides share one write position but step through the table
 * separately. A count of silent frames lets the work be skipped once silence has filled the
 * buffers, while all three positions still advance so the sweep stays continuous.
 */
#include "chorus.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace keldra {

Chorus::Chorus(std::int32_t sample_rate, double delay_seconds, double depth_seconds, double lfo_hz) {
  assert(sample_rate > 0 && delay_seconds > 0 && depth_seconds > 0 && lfo_hz > 0);
  // Truncating and adding 2 keeps the longest delay below length - 1: a longest delay of 3.5
  // samples gives a length of 5.
  const auto length = static_cast<std::size_t>(std::trunc((delay_seconds + depth_seconds) * sample_rate)) + 2;
  buffer_left_.assign(length, 0.0f);
  buffer_right_.assign(length, 0.0f);
  // One entry per output sample over an LFO period, and at least one so that the table is never
  // empty.
  const auto table_length = std::max<std::size_t>(static_cast<std::size_t>(std::round(sample_rate / lfo_hz)), 1);
  delay_table_.resize(table_length);
  for (std::size_t i = 0; i < table_length; ++i) {
    const double angle = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(table_length);
    delay_table_[i] = static_cast<float>((std::sin(angle) * depth_seconds + delay_seconds) * sample_rate);
  }
  right_index_ = table_length / 4;
}

float Chorus::read(const std::vector<float>& buffer, std::size_t table_index) const noexcept {
  const auto length = static_cast<double>(buffer.size());
  double position = static_cast<double>(write_index_) - delay_table_[table_index];
  // Delays lie within (0, length - 1), so one correction brings any position into the buffer.
  if (position < 0) position += length;
  // Adding length to a tiny negative position can round up to length itself, which wraps to 0.
  if (position >= length) position -= length;
  const auto i = std::min(static_cast<std::size_t>(position), buffer.size() - 1);
  // The last sample's neighbour is the first one. Position 2.25 mixes 75% of sample 2 with 25% of
  // sample 3.
  const std::size_t j = i + 1 == buffer.size() ? 0 : i + 1;
  return buffer[i] + (buffer[j] - buffer[i]) * static_cast<float>(position - static_cast<double>(i));
}

bool Chorus::process_unless_silent(std::span<const float> input_left, std::span<const float> input_right,
                                   std::span<float> output_left, std::span<float> output_right) noexcept {
  const auto silent = [](std::span<const float> samples) {
    return std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0.0f; });
  };
  if (!silent(input_left) || !silent(input_right)) {
    process(input_left, input_right, output_left, output_right);
    return true;
  }
  const std::size_t n = std::min({input_left.size(), input_right.size(), output_left.size(), output_right.size()});
  if (silent_input_ < buffer_left_.size()) {
    // process() clears the count, so it is saved first and restored with this block added. With a
    // buffer of 1000 frames and blocks of 64, sixteen silent blocks are processed and the
    // seventeenth is skipped.
    const std::size_t before = silent_input_;
    process(input_left, input_right, output_left, output_right);
    silent_input_ = std::min(before + n, buffer_left_.size());
    return true;
  }
  // Reading silence gives silence: only the positions move on.
  write_index_ = (write_index_ + n) % buffer_left_.size();
  // A block can be longer than the table, so this needs a remainder rather than a single
  // subtraction.
  left_index_ = (left_index_ + n) % delay_table_.size();
  right_index_ = (right_index_ + n) % delay_table_.size();
  return false;
}

void Chorus::process(std::span<const float> input_left, std::span<const float> input_right,
                     std::span<float> output_left, std::span<float> output_right) noexcept {
  const std::size_t n = std::min({input_left.size(), input_right.size(), output_left.size(), output_right.size()});
  const std::size_t table_length = delay_table_.size();
  // Set here so that a direct call also cancels any earlier run of silence.
  silent_input_ = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // The output is written before the input of the same frame is read, so outputs must not
    // overlap inputs. The read also comes before the write, which replaces the oldest sample.
    output_left[k] = read(buffer_left_, left_index_);
    if (++left_index_ == table_length) left_index_ = 0;
    output_right[k] = read(buffer_right_, right_index_);
    if (++right_index_ == table_length) right_index_ = 0;
    buffer_left_[write_index_] = input_left[k];
    buffer_right_[write_index_] = input_right[k];
    if (++write_index_ == buffer_left_.size()) write_index_ = 0;
  }
}

}  // namespace keldra
