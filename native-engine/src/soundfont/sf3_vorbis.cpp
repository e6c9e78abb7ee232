/*
 * Decodes an Ogg Vorbis stream held in memory to 16-bit points, keeping the first channel alone.
 * The stream object opens the bytes through read, seek and tell callbacks that share one position,
 * and a packet loop hands each decoded block to a callback. One decoder grows its own vector and
 * pays for it from the shared budget; the other fills a span of fixed size and tells whether the
 * frames matched it exactly.
 */
#include "soundfont/sf3_vorbis.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace native_engine::sf3 {
namespace {

std::size_t read_memory(void* into, std::size_t size, std::size_t count, void* source) {
  auto* stream = static_cast<MemoryStream*>(source);
  if (size == 0) return 0;
  // Whole items only: with 10 bytes left and items of 4, two are read and the position moves by 8.
  // At the end this gives 0, which the decoder takes as end of file.
  const std::size_t wanted = std::min(count, (stream->bytes.size() - stream->position) / size);
  std::memcpy(into, stream->bytes.data() + stream->position, wanted * size);
  stream->position += wanted * size;
  return wanted;
}

int seek_memory(void* source, ogg_int64_t offset, int whence) {
  auto* stream = static_cast<MemoryStream*>(source);
  const auto size = static_cast<ogg_int64_t>(stream->bytes.size());
  ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(stream->position) : size;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  // The target must lie within 0 and the size, the end included: at position 40 of 100 bytes,
  // SEEK_CUR accepts -40 to 60. A refused seek leaves the position as it was.
  if (offset < -base || offset > size - base) return -1;
  stream->position = static_cast<std::size_t>(base + offset);
  return 0;
}

long tell_memory(void* source) { return static_cast<long>(static_cast<MemoryStream*>(source)->position); }

std::string decoder_error(long code) {
  switch (code) {
    case OV_EREAD: return "the stream does not read";
    case OV_ENOTVORBIS: return "the stream holds no Vorbis data";
    case OV_EVERSION: return "the Vorbis version is not supported";
    case OV_EBADHEADER: return "a Vorbis header is invalid";
    case OV_EFAULT: return "the decoder failed";
    case OV_EBADLINK: return "a link of the stream is invalid";
    case OV_EINVAL: return "the stream is invalid";
    case OV_ENOSEEK: return "the stream cannot be searched";
    case OV_EIMPL: return "the stream uses a feature the decoder lacks";
    case OV_EBADPACKET: return "a packet is invalid";
    case OV_ENOTAUDIO: return "a packet holds no audio";
    default: return "decoder error " + std::to_string(code);
  }
}

std::int16_t point_at(const char* bytes) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[0]) | static_cast<std::uint8_t>(bytes[1]) << 8);
}

// Hands the decoded audio of an open stream to `take`, a packet at a time (interleaved 16-bit
// little-endian points, the frame count and the channel count), until the stream ends or `take`
// answers false.
template <class Take>
std::expected<void, std::string> read_packets(VorbisStream& stream, Take&& take) {
  char buffer[8192];
  while (true) {
    int link = 0;
    // Asks for little-endian, 16-bit, signed points; the result counts bytes, not frames.
    const long got = ov_read(&stream.file(), buffer, sizeof buffer, 0, 2, 1, &link);
    if (got == 0) return {};
    if (got == OV_HOLE) continue;  // a gap in the data; the decoder goes on after it
    if (got < 0) return std::unexpected("A sample does not decode: " + decoder_error(got));
    // Channels are looked up for each block because a chained stream may change them between
    // links. 4096 bytes of stereo are 4096 / (2 * 2) = 1024 frames.
    const vorbis_info* info = ov_info(&stream.file(), link);
    const std::size_t channels = info && info->channels > 0 ? static_cast<std::size_t>(info->channels) : 1;
    if (!take(static_cast<const char*>(buffer), static_cast<std::size_t>(got) / (2 * channels), channels)) return {};
  }
}

}  // namespace

VorbisStream::VorbisStream(std::span<const std::uint8_t> bytes) noexcept : memory_{bytes} {
  // No close callback: the bytes belong to the caller and must outlive this object.
  const ov_callbacks callbacks{read_memory, seek_memory, nullptr, tell_memory};
  opened_ = ov_open_callbacks(&memory_, &file_, nullptr, 0, callbacks);
}

VorbisStream::~VorbisStream() {
  // A failed open has already released what it set up, so only an opened file is cleared.
  if (opened_ == 0) ov_clear(&file_);
}

std::string not_a_stream(int error) { return "Not an Ogg Vorbis sample: " + decoder_error(error); }

std::expected<std::vector<std::int16_t>, std::string> decode_first_channel(std::span<const std::uint8_t> bytes,
                                                                           Budget& budget) {
  VorbisStream stream(bytes);
  if (stream.opened() < 0) return std::unexpected(not_a_stream(stream.opened()));
  std::vector<std::int16_t> points;
  // The stream's own count of its frames sizes the points at once, when it is believable.
  const ogg_int64_t told = ov_pcm_total(&stream.file(), -1);
  // A told count that does not fit refuses nothing; the vector then grows as blocks arrive.
  if (told > 0 && told <= most_frames_told &&
      budget.take_memory(bytes_per_point * static_cast<std::uint64_t>(told), Budget::Short::tell))
    points.reserve(static_cast<std::size_t>(told));
  auto read = read_packets(stream, [&](const char* data, std::size_t frames, std::size_t channels) {
    // Stopping here is no error to the packet loop, so a refused budget still returns the points
    // gathered so far; the caller learns of it from the budget.
    if (budget.refused() || !budget.take_points(frames)) return false;
    if (points.size() + frames > points.capacity()) {
      // Room for twice as many, when the budget has it; else for these frames alone.
      std::size_t wanted = std::max(points.capacity() * 2, points.size() + frames);
      // Only added capacity is paid for. With 900 points in a capacity of 1000 and 200 more
      // frames, doubling takes 4000 bytes; failing that, room for 1100 takes 400.
      if (!budget.take_memory(bytes_per_point * (wanted - points.capacity()), Budget::Short::tell)) {
        wanted = points.size() + frames;
        if (!budget.take_memory(bytes_per_point * (wanted - points.capacity()))) return false;
      }
      points.reserve(wanted);
    }
    for (std::size_t f = 0; f < frames; ++f) points.push_back(point_at(data + f * channels * 2));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return points;
}

std::expected<bool, std::string> decode_into(std::span<const std::uint8_t> bytes, std::span<std::int16_t> into) {
  VorbisStream stream(bytes);
  if (stream.opened() < 0) return std::unexpected(not_a_stream(stream.opened()));
  std::size_t at = 0;
  bool fits = true;
  auto read = read_packets(stream, [&](const char* data, std::size_t frames, std::size_t channels) {
    // `at` never passes the span's size, so the subtraction cannot wrap, and a block that is too
    // long is dropped whole before anything is written.
    if (frames > into.size() - at) {
      fits = false;
      return false;
    }
    for (std::size_t f = 0; f < frames; ++f) into[at + f] = point_at(data + f * channels * 2);
    at += frames;
    return true;
  });
  if (!read) return std::unexpected(read.error());
  // False means the stream gave more or fewer frames than the span holds; the span may be partly
  // written by then.
  return fits && at == into.size();
}

}  // namespace native_engine::sf3
