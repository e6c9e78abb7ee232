// SF3 to SF2 conversion: an uploaded bank whose samples are Ogg Vorbis streams (sample type bit
// 0x10) is rebuilt as a plain SoundFont 2 bank of version 2.04 with 16-bit sample data, which is
// what the bank reader reads. Every upload passes through here first, so the top-level structure of
// any bank is checked here before the reader sees it.
//
// Threads: the blocking-pool thread of an upload, which decodes the samples on threads of its own
// (each Vorbis stream stands alone) and joins them before it returns; keeps nothing between calls.
// Works on the whole bank in memory, within the limits it is given: every block is taken from them
// before it is allocated, so a bank past them is refused before its memory is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "soundfont/sf3_budget.hpp"
#include "soundfont/sf3_chunks.hpp"
#include "wave_data.hpp"

namespace native_engine::sf3 {

// The largest file the conversion writes: its RIFF size and every chunk size are unsigned 32-bit.
inline constexpr std::uint64_t largest_file = 0xFFFFFFFFull + 8;

struct Limits {
  // The largest SoundFont 2 file made, in bytes ("The SoundFont is too large" past it).
  std::uint64_t file = largest_file;
  // The memory the conversion and the bank made from it may hold at once, in bytes: the new
  // sample points and the SoundFont 2 file written from them (twice the file's size). Past it:
  // "The SoundFont needs more memory than the engine gives a bank ({} MiB)".
  std::uint64_t memory = std::numeric_limits<std::uint64_t>::max();
  // Threads that decode samples; 0: one per processor this process may run on.
  unsigned threads = 0;
};

// A converted bank in the pieces its SoundFont 2 file is made of.
struct Converted {
  Bytes info;                        // the "LIST" "INFO" chunk, whole
  keldra::WaveData points;  // the new sample data: each sample followed by 46 zero points
  Bytes presets;                     // the "LIST" "pdta" chunk, whole, with the rewritten headers
};

// The converted bank, or none when no sample header is marked compressed (the upload is then used
// as it is), or an English sentence saying why the upload is refused ("Not a SoundFont", ...).
// The same bytes on any number of threads.
std::expected<std::optional<Converted>, std::string> decode_or_none(std::span<const std::uint8_t> upload,
                                                                    const Limits& limits = {});

// The SoundFont 2 file of a converted bank; `points` may be the bank's own copy by now.
Bytes write_file(std::span<const std::uint8_t> info, std::span<const std::int16_t> points,
                 std::span<const std::uint8_t> presets);

// `decode_or_none` and `write_file` in one: the new file's bytes. `file_limit` is the largest
// output accepted, in bytes; it exists so that tests can reach the limit with small banks.
std::expected<std::optional<Bytes>, std::string> convert_or_none(std::span<const std::uint8_t> upload,
                                                                 std::uint64_t file_limit = largest_file);

}  // namespace native_engine::sf3
