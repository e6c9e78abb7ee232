// wav: `Take`, interleaved stereo audio placed on the project timeline (a recorded take or an
// offline mix), and `wav_24`, its image as a 24-bit PCM WAV file in memory; the header and the
// sample writer also stand alone, for images written a block at a time. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace native_engine::media {

// A finished recording, or any interleaved stereo mix placed on the project timeline.
struct Take {
  std::string name;            // the lane id
  std::vector<float> samples;  // interleaved stereo
  double start = 0;            // project seconds, never negative
  std::uint32_t rate = 0;
};

// The take as a 24-bit PCM WAV image: a 44-byte header (PCM, 2 channels, the take's rate, 24 bits),
// then each sample clamped to -1..1 (NaN as 0), scaled by 8388607, rounded half away from zero and
// written in 3 bytes, low byte first; a last odd sample is left out. Any thread; allocates. The
// header's sizes are 32-bit: callers keep the image below 4 GiB (the offline mix refuses longer).
std::vector<std::uint8_t> wav_24(const Take& take);

inline constexpr std::size_t wav_24_header_size = 44;

// The header of a `wav_24` image holding `samples` samples (twice its frames) at `rate`.
std::array<std::uint8_t, wav_24_header_size> wav_24_header(std::uint32_t rate, std::size_t samples) noexcept;

// Writes the samples as `wav_24` does, 3 bytes each, into out[0 .. 3 * samples.size()). Any thread;
// allocates nothing.
void put_pcm_24(std::span<const float> samples, std::uint8_t* out) noexcept;

}  // namespace native_engine::media
