// audio: the separation tool's signal in and out. `read` turns the job's song, whatever its format,
// rate and channel count, into the one form the tool works on (two channels of floats at 44100 Hz,
// full scale 1.0); `write_flac` writes a separated stem as a 24-bit stereo FLAC file.
//
// Threads: the tool's main thread. Everything here allocates and blocks on the disk; the whole song
// is held in memory. Failures are lower-case sentences that the tool reports unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvalune_ml::audio {

// The rate of every signal the tool works on and writes.
inline constexpr std::uint32_t kRate = 44100;

// Two equally long channels at `kRate`, full scale 1.0.
struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
  std::size_t frames() const noexcept { return left.size(); }
};

// Decodes the first audio track of the file at `path` (channel 0 left, channel 1 right or channel 0
// again, further channels dropped) and converts it to 44100 Hz unless it already is. The end of the
// bytes, also inside a packet, ends the signal; malformed packets are left out.
std::expected<Stereo, std::string> read(const std::string& path);

// Converts a signal at `rate` to 44100 Hz: floor(frames x 44100 / rate) frames, aligned in time
// with the input (the converter's delay removed).
std::expected<Stereo, std::string> resample(const Stereo& signal, std::uint32_t rate);

// Writes the signal as a FLAC stream (2 channels, 24 bits, 44100 Hz, blocks of 4096 frames),
// creating the file or replacing its contents, in one write. Samples are clamped to [-1, 1] and
// scaled by 8388607; NaN is stored as 0. Creates no folders and adds no extension.
std::expected<void, std::string> write_flac(const std::string& path, const Stereo& signal);

}  // namespace orvalune_ml::audio
