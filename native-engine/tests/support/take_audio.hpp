// Test support for checking recorded sound: a take's WAV image's left channel, how often a sine in
// it breaks off, and its longest silence.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The left channel of a 24-bit stereo WAV image, as floats.
inline std::vector<float> left_of_wav_24(const std::string& wav) {
  std::vector<float> left;
  for (std::size_t at = 44; at + 6 <= wav.size(); at += 6) {
    const std::uint32_t raw = static_cast<std::uint8_t>(wav[at]) | static_cast<std::uint8_t>(wav[at + 1]) << 8 |
                              static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 2])) << 16;
    left.push_back(static_cast<float>(static_cast<std::int32_t>(raw << 8) >> 8) / 8388607.0f);
  }
  return left;
}

// How often a sine of `hz` breaks off after its first sound: samples that the two before them do
// not predict (a dropped or repeated block jumps the phase, a silent block stops the sine).
// With a `silent_cycle`, a run of exact zeros of whole such cycles (or one reaching the end) is a
// cycle in which the server had nothing for this consumer, and neither it nor the sine's return
// after it counts: under load a graph gives each consumer of a source such cycles of its own.
inline int breaks_in(const std::vector<float>& x, double hz, unsigned rate, std::size_t silent_cycle = 0) {
  const double twice_cos = 2 * std::cos(2 * M_PI * hz / rate);
  std::size_t i = 0;
  while (i < x.size() && std::fabs(x[i]) < 1e-6f) ++i;
  int breaks = 0;
  for (i += 2; i < x.size(); ++i) {
    if (std::fabs(x[i] - (twice_cos * x[i - 1] - x[i - 2])) <= 0.01) continue;
    std::size_t zeros = 0;
    while (silent_cycle != 0 && i + zeros < x.size() && x[i + zeros] == 0.0f) ++zeros;
    const bool silent = zeros > 0 && (zeros % silent_cycle == 0 || i + zeros == x.size());
    if (!silent) ++breaks;
    i += (silent ? zeros : 0) + 2;  // the prediction starts again from the samples after it
  }
  return breaks;
}

// The longest run of silent samples in `left` after its first sound.
inline std::size_t longest_gap(const std::vector<float>& left) {
  std::size_t longest = 0, run = 0;
  bool sounded = false;
  for (float sample : left) {
    if (std::fabs(sample) > 1e-4f) {
      sounded = true;
      run = 0;
    } else if (sounded) {
      longest = std::max(longest, ++run);
    }
  }
  return longest;
}

}  // namespace test_support
