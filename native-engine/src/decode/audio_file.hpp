// audio_file: reads one audio file, through FFmpeg, as a stream of blocks reduced to stereo floats.
// It is the one decode core of the program: the clip library decodes uploads with it and the
// separation tool reads its input song with it; each caller words the failures in its own texts.
//
// File bytes are outside input. Only the containers WAV, FLAC, MPEG audio, ADTS AAC, MP4 and Ogg
// are detected, only PCM, FLAC, MPEG audio layers I-III, AAC, ALAC and Vorbis are decoded, and the
// demuxers may open nothing beyond the source they are given (no protocols, no nested files).
//
// Threads: a `Reader` belongs to one thread at a time; separate readers run in parallel. Every call
// allocates and blocks on the source; never use it on the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_engine::audio_file {

// Where the bytes come from. Reads and seeks move one position, as a file does.
class Source {
public:
  virtual ~Source() = default;
  // Copies up to `out.size()` bytes from the position on; 0 at the end, none on a read error.
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Moves the position; a position past the end reads as the end. False when it cannot move.
  virtual bool seek(std::uint64_t position) = 0;
  virtual std::uint64_t size() const = 0;
};

// A whole file held in memory, owned by the source.
class MemorySource final : public Source {
public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> out) override;
  bool seek(std::uint64_t position) override;
  std::uint64_t size() const override { return bytes_.size(); }

private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// The step at which reading failed; the caller turns it into its own sentence around `detail`,
// the decoder library's own error text.
enum class Stage {
  detect,      // no container format recognised (or one that is not read)
  no_track,    // the container has no audio track
  no_rate,     // the track declares no sample rate
  no_decoder,  // no decoder for the track's codec, or the decoder refuses its parameters
  read,        // the container could not be read further (not its end)
  decode,      // the decoder failed other than on malformed data
};

struct Failure {
  Stage stage;
  std::string detail;
};

// The chosen track, as its container and codec declare it.
struct Track {
  std::uint32_t sample_rate = 0;
  bool lossy = false;                            // Vorbis, MPEG audio, AAC or Opus
  unsigned declared_bits = 0;                    // bits per sample; 0 when the track declares none
  std::optional<std::uint64_t> declared_frames;  // total frames, when the container says
  // The most frames the source's bytes can plausibly hold for this codec: exact for PCM, a
  // generous compression ratio otherwise. Headers can claim any length; a caller that reserves
  // memory from `declared_frames` caps it with this, so a tiny file cannot ask for gigabytes.
  std::uint64_t frames_bound = 0;
};

// One decoded block: interleaved left/right floats at full scale 1.0 (channel 0, and channel 1 or
// channel 0 again; further channels dropped). `channels` is the block's own channel count (>= 1).
// The view stays valid until the next call of `Reader::next`.
struct Block {
  std::span<const float> stereo;
  int channels = 1;
  std::size_t frames() const noexcept { return stereo.size() / 2; }
};

// The library's text for running out of memory, for callers whose own storage cannot grow.
std::string out_of_memory_text();

class Reader {
public:
  // Detects the format (the hint is a file extension without its dot, or empty; it only steers
  // detection) and opens a decoder for the first audio track. No gapless trimming: encoder delay
  // and padding stay in the blocks. The hint is never used as a path.
  static std::expected<Reader, Failure> open(std::unique_ptr<Source> source, std::string_view extension_hint);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const Track& track() const noexcept;

  // The next decoded block, or none once the stream has ended. Packets of other tracks and packets
  // the decoder finds malformed are skipped; the end of the bytes (also in the middle of a packet)
  // and a stream whose parameters change end the stream.
  std::expected<std::optional<Block>, Failure> next();

private:
  struct State;
  explicit Reader(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace native_engine::audio_file
