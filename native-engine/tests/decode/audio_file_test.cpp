/*
 * Feeds the reader audio files built in memory and checks the track facts, the decoded blocks and
 * the failures it reports. wav16 and ramp make an input whose samples can be computed again, a
 * source serves its bytes, open starts a reader on it, and read_all drains the reader. A source
 * tells an end, 0 bytes, from a failure, an empty optional, and the tests check that the reader
 * keeps the two apart.
 */
#include "audio_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace audio_file = native_engine::audio_file;
using audio_file::MemorySource;
using audio_file::Reader;
using audio_file::Stage;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, the byte order of WAV fields; put32 builds on it by writing the low half first.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// A 16-bit PCM WAV file of the given interleaved samples.
Bytes wav16(int channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  Bytes out = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out the first 8 bytes of the file: 4 for WAVE, 24 for the format chunk
  // and 8 for the data chunk's header make 36, plus 2 bytes a sample.
  put32(out, static_cast<std::uint32_t>(36 + 2 * samples.size()));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, rate);
  put32(out, rate * 2 * channels);
  put16(out, static_cast<std::uint16_t>(2 * channels));
  put16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, static_cast<std::uint32_t>(2 * samples.size()));
  for (auto s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

std::vector<std::int16_t> ramp(std::size_t count) {
  std::vector<std::int16_t> out(count);
  // Climbs by 37 from -32768 and wraps: item 1771 is 32759 and item 1772 is -32740. Neighbouring
  // samples differ, so a swapped channel or a lost frame shows.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(i * 37 % 65536 - 32768);
  return out;
}

// Everything a reader hands out, with the channel count of each block.
struct Decoded {
  std::vector<float> stereo;
  std::vector<int> channels;
};

// A failure drops the blocks gathered so far and returns only the error.
std::expected<Decoded, audio_file::Failure> read_all(Reader& reader) {
  Decoded out;
  for (;;) {
    auto block = reader.next();
    if (!block) return std::unexpected(block.error());
    if (!*block) return out;
    out.stereo.insert(out.stereo.end(), (*block)->stereo.begin(), (*block)->stereo.end());
    out.channels.push_back((*block)->channels);
  }
}

Reader open(Bytes bytes, std::string_view hint = "wav") {
  auto reader = Reader::open(std::make_unique<MemorySource>(std::move(bytes)), hint);
  EXPECT_TRUE(reader) << reader.error().detail;
  return std::move(*reader);
}

// Serves a file but fails every read past a byte position, as a disk might.
class FailingSource final : public audio_file::Source {
public:
  FailingSource(Bytes bytes, std::size_t fail_from) : inner_(std::move(bytes)), fail_from_(fail_from) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
    if (position_ >= fail_from_) return std::nullopt;
    // A read across the limit is cut short first: with the limit at 10 and the position at 8, a
    // read of 4 gives 2 bytes and the next one fails.
    out = out.first(std::min<std::size_t>(out.size(), fail_from_ - position_));
    auto got = inner_.read(out);
    if (got) position_ += *got;
    return got;
  }
  bool seek(std::uint64_t position) override {
    position_ = position;
    return inner_.seek(position);
  }
  std::uint64_t size() const override { return inner_.size(); }

private:
  MemorySource inner_;
  std::uint64_t position_ = 0;
  std::uint64_t fail_from_;
};

}  // namespace

TEST(AudioFileMemorySource, ReadsInPiecesAndAPositionPastTheEndReadsAsTheEnd) {
  MemorySource source({1, 2, 3, 4, 5});
  std::uint8_t buffer[3] = {};
  EXPECT_EQ(source.size(), 5u);
  EXPECT_EQ(source.read(buffer), 3u);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(source.read(buffer), 2u);
  EXPECT_EQ(buffer[1], 5);
  EXPECT_EQ(source.read(buffer), 0u);
  ASSERT_TRUE(source.seek(1));
  EXPECT_EQ(source.read(buffer), 3u);
  EXPECT_EQ(buffer[0], 2);
  ASSERT_TRUE(source.seek(1000));
  EXPECT_EQ(source.read(buffer), 0u);
}

TEST(AudioFileReader, BlocksAreChannelsZeroAndOneAsFloatsWithTheirOwnChannelCount) {
  for (int channels : {1, 2, 3, 6}) {
    SCOPED_TRACE(channels);
    const auto samples = ramp(static_cast<std::size_t>(channels) * 5000);
    auto reader = open(wav16(channels, 32000, samples));
    EXPECT_EQ(reader.track().sample_rate, 32000u);
    EXPECT_FALSE(reader.track().lossy);
    EXPECT_EQ(reader.track().declared_bits, 16u);
    EXPECT_EQ(reader.track().declared_frames, 5000u);
    auto decoded = read_all(reader);
    ASSERT_TRUE(decoded) << decoded.error().detail;
    ASSERT_EQ(decoded->stereo.size(), 2u * 5000);
    for (int c : decoded->channels) EXPECT_EQ(c, channels);
    for (std::size_t i = 0; i < 5000; ++i) {
      const auto base = i * static_cast<std::size_t>(channels);
      ASSERT_EQ(decoded->stereo[2 * i], samples[base] / 32768.0f) << i;
      // A mono file has its one channel on both sides; with 3 or 6 channels the ones from 2 up are
      // left out, not mixed in.
      ASSERT_EQ(decoded->stereo[2 * i + 1], samples[base + (channels >= 2 ? 1 : 0)] / 32768.0f) << i;
    }
    // Once ended, a reader stays ended.
    auto after = reader.next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST(AudioFileReader, TheFrameBoundIsWhatTheBytesCanHold) {
  // PCM: exactly the frames the file's bytes hold, header included.
  const auto wav = wav16(2, 44100, ramp(2 * 300));
  // 44 header bytes and 1200 sample bytes give 1244 / 4 = 311, a little above the 300 real frames.
  EXPECT_EQ(open(wav).track().frames_bound, wav.size() / 4);

  // FLAC: a header that claims 2^36 - 1 frames, over a file of a few dozen bytes.
  Bytes flac = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0x10, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
  // STREAMINFO packs 20 bits of sample rate, 3 of channels less one, 5 of bits per sample less one
  // and 36 of total frames into one 64-bit word, written high byte first.
  const std::uint64_t word = (std::uint64_t{44100} << 44) | (std::uint64_t{1} << 41) | (std::uint64_t{15} << 36) | ((std::uint64_t{1} << 36) - 1);
  for (int shift = 56; shift >= 0; shift -= 8) flac.push_back(static_cast<std::uint8_t>(word >> shift));
  flac.resize(8 + 34);
  auto reader = open(flac, "flac");
  EXPECT_EQ(reader.track().declared_frames, (std::uint64_t{1} << 36) - 1);
  // 42 bytes times 32 gives 1344 frames, so the bound follows the file's length and not the
  // header's claim.
  EXPECT_EQ(reader.track().frames_bound, flac.size() * 32);
}

TEST(AudioFileReader, ASourceThatFailsIsAReadFailureNotTheEnd) {
  const auto wav = wav16(2, 44100, ramp(2 * 40000));
  auto reader = Reader::open(std::make_unique<FailingSource>(wav, wav.size() / 2), "wav");
  // Half of the 160044 bytes lies well behind the header, so opening succeeds and the failure
  // comes while decoding.
  ASSERT_TRUE(reader) << reader.error().detail;
  auto decoded = read_all(*reader);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().stage, Stage::read);
  EXPECT_FALSE(decoded.error().detail.empty());

  // Failing inside the headers fails detection.
  auto early = Reader::open(std::make_unique<FailingSource>(wav, 10), "wav");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().stage, Stage::detect);
}
