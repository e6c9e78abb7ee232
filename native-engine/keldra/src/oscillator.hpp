// The oscillator of a voice: reads one 16-bit sample of the bank's wave data at the note's pitch
// with linear interpolation, in 40.24 fixed point, and loops it the way the region asks.
//
// Whatever the positions, loop points, sample rate or pitch it is given, it never reads outside the
// wave data it is handed: positions are kept inside the data on every block, and a loop shorter
// than one step wraps as often as it takes.
//
// Threads: one voice, one thread; allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace keldra {

enum class LoopMode : std::uint8_t { none, continuous, until_release };

// Where a note's sample lies in the wave data and how it is tuned.
struct OscillatorStart {
  std::int64_t start = 0, end = 0, loop_start = 0, loop_end = 0;  // points in the wave data
  std::int32_t sample_rate = 0;  // the sample's own rate, Hz
  std::int32_t root_key = 60;
  float tune = 0;         // semitones
  float pitch_scale = 1;  // semitones per key
  LoopMode loop_mode = LoopMode::none;
};

class Oscillator {
public:
  explicit Oscillator(std::int32_t sample_rate) noexcept : sample_rate_(sample_rate) {}

  void start_rt(const OscillatorStart& sample) noexcept;
  // Fills `block` at `pitch` (semitones). False when the sample had already ended before the
  // block's first frame; a sample that ends inside the block leaves the rest of it silent.
  bool process(std::span<const std::int16_t> data, std::span<float> block, float pitch) noexcept;
  // A loop-until-release sample leaves its loop and plays on to its end.
  void release_rt() noexcept;

  // The fixed-point step for `pitch`, 24 fractional bits.
  std::int64_t step_for_rt(float pitch) const noexcept;
  std::int64_t position() const noexcept { return position_; }
  bool looping() const noexcept { return looping_; }

private:
  std::int64_t position_ = 0;
  std::int32_t sample_rate_;
  std::int64_t start_ = 0, end_ = 0, loop_start_ = 0, loop_end_ = 0;
  std::int32_t root_key_ = 60;
  float tune_ = 0, pitch_scale_ = 1, sample_rate_ratio_ = 1;
  LoopMode loop_mode_ = LoopMode::none;
  bool looping_ = false;
};

}  // namespace keldra
