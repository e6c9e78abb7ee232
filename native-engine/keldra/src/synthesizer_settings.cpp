/*
 * Checks settings against their ranges and words the refusals. The validation returns an error
 * built by the factory for the setting that failed; the factory stores the rejected value in the
 * field that the message for that kind reads, and leaves the other field 0.
 */
#include "synthesizer_settings.hpp"

namespace keldra {

SynthesizerError SynthesizerError::sample_rate_out_of_range(std::int32_t sample_rate) noexcept {
  return {Kind::sample_rate_out_of_range, sample_rate, 0};
}

SynthesizerError SynthesizerError::block_size_out_of_range(std::size_t block_size) noexcept {
  return {Kind::block_size_out_of_range, 0, block_size};
}

SynthesizerError SynthesizerError::maximum_polyphony_out_of_range(std::size_t maximum_polyphony) noexcept {
  return {Kind::maximum_polyphony_out_of_range, 0, maximum_polyphony};
}

std::string SynthesizerError::text() const {
  switch (kind_) {
    case Kind::sample_rate_out_of_range:
      // These messages spell out the limits that the validation takes from constants, so a changed
      // limit must be changed in both places.
      return "the sample rate must be between 16000 and 192000, but was " + std::to_string(sample_rate_);
    case Kind::block_size_out_of_range:
      return "the block size must be between 8 and 1024, but was " + std::to_string(size_);
    case Kind::maximum_polyphony_out_of_range:
      return "the maximum number of polyphony must be between 8 and 256, but was " + std::to_string(size_);
  }
  return {};
}

std::expected<void, SynthesizerError> SynthesizerSettings::validate() const {
  // Both ends of each range are allowed: 16000 passes, 15999 is refused.
  if (sample_rate < minimum_sample_rate || sample_rate > maximum_sample_rate)
    return std::unexpected(SynthesizerError::sample_rate_out_of_range(sample_rate));
  if (block_size < minimum_block_size || block_size > maximum_block_size)
    return std::unexpected(SynthesizerError::block_size_out_of_range(block_size));
  if (maximum_polyphony < minimum_polyphony || maximum_polyphony > maximum_polyphony_limit)
    return std::unexpected(SynthesizerError::maximum_polyphony_out_of_range(maximum_polyphony));
  return {};
}

}  // namespace keldra
