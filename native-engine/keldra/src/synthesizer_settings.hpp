// `SynthesizerSettings`: what a synthesizer is built with (and not kept), and `SynthesizerError`,
// the one way building it fails: a setting out of range.
//
// Threads: any; plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace keldra {

class SynthesizerError {
public:
  enum class Kind { sample_rate_out_of_range, block_size_out_of_range, maximum_polyphony_out_of_range };

  static SynthesizerError sample_rate_out_of_range(std::int32_t sample_rate) noexcept;
  static SynthesizerError block_size_out_of_range(std::size_t block_size) noexcept;
  static SynthesizerError maximum_polyphony_out_of_range(std::size_t maximum_polyphony) noexcept;

  Kind kind() const noexcept { return kind_; }
  // For example "the block size must be between 8 and 1024, but was 4".
  std::string text() const;

private:
  SynthesizerError(Kind kind, std::int64_t sample_rate, std::size_t size) noexcept
      : kind_(kind), sample_rate_(sample_rate), size_(size) {}

  Kind kind_;
  std::int64_t sample_rate_;  // the rejected value of the first kind
  std::size_t size_;          // the rejected value of the other two
};

struct SynthesizerSettings {
  static constexpr std::int32_t minimum_sample_rate = 16000, maximum_sample_rate = 192000;
  static constexpr std::size_t minimum_block_size = 8, maximum_block_size = 1024;
  static constexpr std::size_t minimum_polyphony = 8, maximum_polyphony_limit = 256;

  std::int32_t sample_rate = 44100;     // Hz
  std::size_t block_size = 64;          // frames
  std::size_t maximum_polyphony = 64;   // voices
  bool enable_reverb_and_chorus = true;
  // An effect that nothing reaches and whose tail has died away is skipped, with the same output to
  // the sample; false runs both effects on every block (only to measure what the skip saves).
  bool skip_silent_effects = true;

  // The sample rate, then the block size, then the polyphony; the first one out of range.
  std::expected<void, SynthesizerError> validate() const;
};

}  // namespace keldra
