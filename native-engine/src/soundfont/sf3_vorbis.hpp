// Ogg Vorbis over memory for the SF3 conversion: one compressed sample's stream opened from a view
// of the bank (libvorbisfile), decoded packet by packet to the first channel's 16-bit points.
//
// Threads: a stream belongs to the thread that opened it; streams of one bank decode side by side.
// Decoding allocates only the points of `decode_first_channel`, taken from the budget first.
#pragma once

#include <vorbis/vorbisfile.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "soundfont/sf3_budget.hpp"

namespace native_engine::sf3 {

// A stream that names more frames than this is sized as it decodes, not by what it says.
inline constexpr ogg_int64_t most_frames_told = ogg_int64_t{1} << 26;

// The view of memory a stream reads from, and how far it read.
struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

// An open Ogg Vorbis stream over a view of memory, closed when it goes, on every path.
class VorbisStream {
public:
  explicit VorbisStream(std::span<const std::uint8_t> bytes) noexcept;
  // A failed open has already let go of what it took.
  ~VorbisStream();
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;

  // 0, or the decoder's error when the stream did not open.
  int opened() const noexcept { return opened_; }
  OggVorbis_File& file() noexcept { return file_; }

private:
  MemoryStream memory_;  // the decoder holds its address
  OggVorbis_File file_{};
  int opened_ = -1;
};

// "Not an Ogg Vorbis sample: ..." for a stream that did not open with `error`.
std::string not_a_stream(int error);

// The first channel of every frame of one Ogg Vorbis stream, its points and memory taken from the
// budget before they are stored. Stops early, with what it has, once the budget refused anything.
std::expected<std::vector<std::int16_t>, std::string> decode_first_channel(std::span<const std::uint8_t> bytes,
                                                                           Budget& budget);

// Decodes one stream straight into `into`, the place of as many points as the stream told it
// holds; false when it holds another number of them.
std::expected<bool, std::string> decode_into(std::span<const std::uint8_t> bytes, std::span<std::int16_t> into);

}  // namespace native_engine::sf3
