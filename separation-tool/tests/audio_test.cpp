/*
 * Checks the audio module from outside: reading files into two float channels, resampling to 44100
 * Hz, and writing 24-bit FLAC. Reading is fed files that sox and ffmpeg make in a temporary
 * folder, so expected samples come from known integers, constants or tones. Resampling needs no
 * files: impulses and sines are built in memory and compared with where arithmetic puts them.
 * Written FLAC is decoded twice, first by libFLAC for the stream's header, blocks and integer
 * samples, then by the module's own reader, whose floats must match those integers.
 */
#include "audio.hpp"

#include <FLAC++/decoder.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"

namespace audio = orvalune_ml::audio;
using audio::Stereo;
using test_support::TempFolder;

namespace {

namespace fs = std::filesystem;
// A 16-bit stereo WAV file at `rate` made by sox from the given interleaved samples.
fs::path sox_wav(const TempFolder& folder, const std::string& name, int rate, const std::vector<std::int16_t>& samples) {
  // The samples go out as the bytes they have in memory, two per value, while sox is told to read
  // them as little-endian (-L), so this relies on a little-endian host. The raw file has no
  // header, which is why type, encoding, width, channels and rate must all stand before its name.
  const auto raw = folder.write(name + ".raw", std::string_view(reinterpret_cast<const char*>(samples.data()), 2 * samples.size()));
  const auto path = folder.path() / name;
  EXPECT_EQ(test_support::run_tool({"/usr/bin/sox", "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-c", "2", "-r",
                                    std::to_string(rate), raw.string(), path.string()}),
            "");
  return path;
}

// Makes `name` in the folder with ffmpeg from a lavfi source and output options.
fs::path ffmpeg(const TempFolder& folder, const std::string& name, const std::string& source,
                std::vector<std::string> output) {
  const auto path = folder.path() / name;
  // Order matters to ffmpeg: options before `-i` describe the lavfi source, those after it the
  // output, so `output` is appended behind the source and the file name comes last.
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  argv.insert(argv.end(), output.begin(), output.end());
  argv.push_back(path.string());
  // An empty result counts as success. A failed tool marks the test as failed but does not stop
  // it, so the path is returned even when no file was made.
  EXPECT_EQ(test_support::run_tool(argv), "");
  return path;
}

// Index of the sample with the largest magnitude, of either sign. The first one wins a tie because
// the comparison is strict, and an empty vector gives 0.
std::size_t loudest(const std::vector<float>& samples) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > std::fabs(samples[at])) at = i;
  return at;
}

// What libFLAC itself finds in a stream: its header and every decoded frame.
class FlacContents final : public FLAC::Decoder::File {
public:
  // The header values stay 0 until the STREAMINFO block arrives, so a stream without one fails the
  // comparisons.
  unsigned channels = 0, bits = 0, rate = 0, min_block = 0, max_block = 0;
  std::uint64_t total = 0;
  // One entry per decoded frame, in stream order, which shows the real block sizes beside the
  // minimum and maximum that the header declares.
  std::vector<unsigned> blocks;
  std::vector<std::int32_t> left, right;

private:
  // Called by libFLAC for each decoded frame with one array per channel, not interleaved.
  // `buffer[1]` is read without looking at the channel count, so the stream must have at least two
  // channels.
  FLAC__StreamDecoderWriteStatus write_callback(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) override {
    blocks.push_back(frame->header.blocksize);
    left.insert(left.end(), buffer[0], buffer[0] + frame->header.blocksize);
    right.insert(right.end(), buffer[1], buffer[1] + frame->header.blocksize);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  void metadata_callback(const FLAC__StreamMetadata* metadata) override {
    // `data` is a union: its `stream_info` member holds meaning only for this block type.
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& info = metadata->data.stream_info;
    channels = info.channels;
    bits = info.bits_per_sample;
    rate = info.sample_rate;
    min_block = info.min_blocksize;
    max_block = info.max_blocksize;
    total = info.total_samples;
  }
  // Turns a decoding error such as a lost sync into a test failure; decoding itself carries on.
  void error_callback(FLAC__StreamDecoderErrorStatus status) override { ADD_FAILURE() << FLAC__StreamDecoderErrorStatusString[status]; }
};

}  // namespace

TEST(AudioRead, A44100HzWavComesBackSampleForSample) {
  TempFolder folder;
  std::vector<std::int16_t> samples(2 * 30000);
  // 7919 is odd, so it shares no factor with 65536 and the 60000 values all differ: a shifted or
  // swapped sample cannot go unnoticed. The subtraction wraps in unsigned arithmetic and the cast
  // brings it back into range: i = 0 gives -32768, i = 1 gives -24849.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7919 % 65536 - 32768);
  const auto path = sox_wav(folder, "song.wav", 44100, samples);
  auto signal = audio::read(path.string());
  ASSERT_TRUE(signal) << signal.error();
  ASSERT_EQ(signal->left.size(), 30000u);
  ASSERT_EQ(signal->right.size(), 30000u);
  for (std::size_t i = 0; i < 30000; ++i) {
    // Exact equality is fair here: a 16-bit integer fits a float's significand and dividing by a
    // power of two loses nothing, so -32768 must read as exactly -1.0.
    ASSERT_EQ(signal->left[i], samples[2 * i] / 32768.0f) << i;
    ASSERT_EQ(signal->right[i], samples[2 * i + 1] / 32768.0f) << i;
  }
}

TEST(AudioRead, MonoIsBothChannelsAndSurroundKeepsItsFirstTwo) {
  TempFolder folder;
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> output;
    float left, right;
  };
  // Constant channels tell which channel went where; 0.25 and 0.5 survive 16 bits exactly.
  const std::vector<Case> cases = {
      {"mono.wav", "aevalsrc=exprs=0.25:s=44100:d=0.5", {"-c:a", "pcm_s16le"}, 0.25f, 0.25f},
      {"surround.wav", "aevalsrc=exprs=0.25|0.5|0.125|0.0625|-0.25|-0.5:s=44100:d=0.5:c=5.1", {"-c:a", "pcm_s16le"}, 0.25f, 0.5f},
      {"surround.flac", "aevalsrc=exprs=0.25|0.5|0.125|0.0625|-0.25|-0.5:s=44100:d=0.5:c=5.1", {"-c:a", "flac", "-sample_fmt", "s16"}, 0.25f, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = audio::read(ffmpeg(folder, c.name, c.source, c.output).string());
    ASSERT_TRUE(signal) << signal.error();
    // Half a second at 44100 Hz. In the surround cases a downmix would blend the other channels
    // into the first two, so exact 0.25 and 0.5 prove that they are taken unchanged.
    ASSERT_EQ(signal->frames(), 22050u);
    for (std::size_t i = 0; i < signal->frames(); ++i) {
      ASSERT_EQ(signal->left[i], c.left) << i;
      ASSERT_EQ(signal->right[i], c.right) << i;
    }
  }
}

TEST(AudioRead, EveryFailureHasItsText) {
  TempFolder folder;
  const auto missing = (folder.path() / "missing.wav").string();
  const auto text = folder.write("notes.txt", "These are not the sounds you are looking for.\n").string();
  const auto video = ffmpeg(folder, "picture.mp4", "color=c=black:s=16x16:d=0.2", {"-c:v", "mpeg4"}).string();
  const auto empty = ffmpeg(folder, "empty.wav", "anullsrc=r=44100:cl=stereo", {"-t", "0", "-c:a", "pcm_s16le"}).string();
  const auto opus = ffmpeg(folder, "song.opus", "sine=f=440:r=48000:d=0.2", {"-c:a", "libopus"}).string();
  // A WAV header whose rate field (bytes 24 to 27) says 0 Hz.
  const auto no_rate = sox_wav(folder, "no-rate.wav", 8000, std::vector<std::int16_t>(200, 1000)).string();
  // Opening for both input and output keeps the rest of the file, where output alone would
  // truncate it. The temporary stream closes at the end of the statement, so the change is on disk
  // before the file is read. The length is passed because the bytes are all NUL.
  std::fstream(no_rate, std::ios::in | std::ios::out | std::ios::binary).seekp(24).write("\0\0\0\0", 4);
  struct Case {
    std::string path, text;
    bool prefix_only;  // the rest is the decoder's own text
  };
  const std::vector<Case> cases = {
      {missing, "cannot open " + missing + ": No such file or directory", false},
      {text, "not an audio file this app reads: ", true},
      {video, "the file has no audio", false},
      {empty, "the file has no audio", false},
      {opus, "cannot decode it: ", true},
      // The WAV reader itself refuses a header of 0 Hz.
      {no_rate, "not an audio file this app reads: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto signal = audio::read(c.path);
    ASSERT_FALSE(signal);
    if (c.prefix_only) {
      EXPECT_TRUE(signal.error().starts_with(c.text)) << signal.error();
      // The prefix alone is not enough: some reason must follow it.
      EXPECT_GT(signal.error().size(), c.text.size()) << signal.error();
    } else {
      EXPECT_EQ(signal.error(), c.text);
    }
  }
}

TEST(AudioRead, ATruncatedFileGivesWhatWasDecodedUpToItsEnd) {
  TempFolder folder;
  const auto path = ffmpeg(folder, "song.flac", "sine=f=440:r=44100:d=4", {"-c:a", "flac", "-sample_fmt", "s16"});
  auto whole = audio::read(path.string());
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->frames(), 4u * 44100);
  // The whole file has to be decoded before this, since it is shortened in place.
  fs::resize_file(path, fs::file_size(path) / 2 + 77);  // cut inside a frame
  auto cut = audio::read(path.string());
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_GT(cut->frames(), 44100u);
  EXPECT_LT(cut->frames(), whole->frames());
  // The frames before the cut must be the same as in the whole file, not merely similar.
  for (std::size_t i = 0; i < cut->frames(); ++i) ASSERT_EQ(cut->left[i], whole->left[i]) << i;
}

TEST(AudioRead, A48000HzSongComesBackAt44100Hz) {
  TempFolder folder;
  const auto path = folder.path() / "song.wav";
  ASSERT_EQ(test_support::run_tool({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path.string(),
                                    "synth", "10", "sine", "1000", "gain", "-6"}),
            "");
  auto signal = audio::read(path.string());
  ASSERT_TRUE(signal) << signal.error();
  // Ten seconds, so 480000 frames become 441000. The exact count would come up short if the
  // converter's last held-back samples were dropped.
  EXPECT_EQ(signal->left.size(), 441000u);
  EXPECT_EQ(signal->right.size(), 441000u);
}

TEST(AudioResample, TheLengthIsTheRatesShareAndImpulsesStayWhereTheyWere) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
  };
  for (const auto& c : {Case{48000, 480000}, Case{22050, 100000}, Case{96000, 200000}, Case{8000, 50000}, Case{44056, 44056}}) {
    SCOPED_TRACE(c.rate);
    Stereo input{std::vector<float>(c.frames), std::vector<float>(c.frames)};
    // Different positions and opposite signs for the two channels, so that swapping them would
    // show.
    const std::size_t left_at = c.frames / 2, right_at = c.frames / 7;
    input.left[left_at] = 0.5f;
    input.right[right_at] = -0.5f;
    auto output = audio::resample(input, c.rate);
    ASSERT_TRUE(output) << output.error();
    // Widened to 64 bits because 480000 x 44100 is about 21 billion, beyond 32 bits.
    const auto expected = static_cast<std::size_t>(std::uint64_t{c.frames} * 44100 / c.rate);
    ASSERT_EQ(output->left.size(), expected);
    ASSERT_EQ(output->right.size(), expected);
    // The ideal position is often fractional: the right impulse at 68571 of 48000 Hz belongs at
    // about 62999.6, hence the tolerance of one sample.
    const auto where = [&](std::size_t at) { return static_cast<double>(at) * 44100 / c.rate; };
    EXPECT_LE(std::fabs(static_cast<double>(loudest(output->left)) - where(left_at)), 1.0);
    EXPECT_LE(std::fabs(static_cast<double>(loudest(output->right)) - where(right_at)), 1.0);
  }
}

TEST(AudioResample, ASineKeepsItsPhase) {
  // A shift of one output sample would be an error of 2 pi 1000 / 44100 (about 0.14).
  constexpr std::size_t frames = 480000;
  Stereo input{std::vector<float>(frames), std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) {
    // The angle reaches about 62832 radians, where neighbouring floats lie 0.004 apart, so it is
    // computed in double and only the result is narrowed.
    input.left[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
    input.right[i] = 0.5f * static_cast<float>(std::cos(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
  }
  auto output = audio::resample(input, 48000);
  ASSERT_TRUE(output) << output.error();
  ASSERT_EQ(output->frames(), 441000u);
  // Away from the ends, where the converter sees silence beyond the signal.
  for (std::size_t i = 1000; i < 440000; ++i) {
    const double t = 2 * std::numbers::pi * 1000 * static_cast<double>(i) / 44100;
    // At amplitude 0.5 a shift of one sample moves the steepest points by about 0.07, some 35
    // times this tolerance, so even a small fraction of a sample's delay fails.
    ASSERT_NEAR(output->left[i], 0.5 * std::sin(t), 2e-3) << i;
    ASSERT_NEAR(output->right[i], 0.5 * std::cos(t), 2e-3) << i;
  }
}

TEST(AudioResample, ARateOfZeroCannotBeConverted) {
  Stereo input{std::vector<float>(100, 0.1f), std::vector<float>(100, 0.1f)};
  auto output = audio::resample(input, 0);
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().starts_with("cannot resample: ")) << output.error();
}

TEST(AudioWriteFlac, StemsAre24BitStereo44100HzInBlocksOf4096AndDecodeToTheSameSamples) {
  TempFolder folder;
  constexpr std::size_t frames = 10000;  // two whole blocks and a short one
  Stereo stem{std::vector<float>(frames), std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) {
    stem.left[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01)) * 0.9f;
    // A sawtooth from -1.0 up to 0.99 that repeats every 200 samples, covering nearly the full
    // scale.
    stem.right[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
  }
  // The edges of the scale: clamped, mirrored, and NaN as silence.
  const std::vector<std::pair<float, std::int32_t>> edges = {
      {1.0f, 8388607},  {-1.0f, -8388607}, {1.5f, 8388607}, {-1.5f, -8388607},
      {std::numeric_limits<float>::quiet_NaN(), 0}, {0.0f, 0}, {-std::numeric_limits<float>::infinity(), -8388607},
  };
  for (std::size_t i = 0; i < edges.size(); ++i) {
    stem.left[i] = edges[i].first;
    // The right channel takes the same values backwards from its end, so the short last block
    // meets them as well as the first.
    stem.right[frames - 1 - i] = edges[i].first;
  }
  const auto path = (folder.path() / "vocals.flac").string();
  ASSERT_TRUE(audio::write_flac(path, stem));

  FlacContents flac;
  // Has to be set before `init`; the comparison's result comes only from `finish`, once the stream
  // has been decoded to its end.
  ASSERT_EQ(flac.set_md5_checking(true), true);
  ASSERT_EQ(flac.init(path), FLAC__STREAM_DECODER_INIT_STATUS_OK);
  ASSERT_TRUE(flac.process_until_end_of_stream());
  EXPECT_TRUE(flac.finish()) << "the stream's checksum does not match its samples";
  EXPECT_EQ(flac.channels, 2u);
  EXPECT_EQ(flac.bits, 24u);
  EXPECT_EQ(flac.rate, 44100u);
  // Equal minimum and maximum declare a fixed block size; the shorter last block does not count
  // towards the minimum.
  EXPECT_EQ(flac.min_block, 4096u);
  EXPECT_EQ(flac.max_block, 4096u);
  EXPECT_EQ(flac.total, frames);
  EXPECT_EQ(flac.blocks, (std::vector<unsigned>{4096, 4096, 1808}));
  ASSERT_EQ(flac.left.size(), frames);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(flac.left[i], edges[i].second) << i;
    EXPECT_EQ(flac.right[frames - 1 - i], edges[i].second) << i;
  }
  // Skips seven samples at both ends, because the edge values sit at the start of one channel and
  // the end of the other.
  for (std::size_t i = edges.size(); i < frames - edges.size(); ++i) {
    // The scale is 2^23 - 1, so 1.0 and -1.0 map to mirrored integers and -8388608 is not used.
    // Halves round away from zero: -0.5 gives -4194303.5 and so -4194304.
    ASSERT_EQ(flac.left[i], static_cast<std::int32_t>(std::round(stem.left[i] * 8388607.0f))) << i;
    ASSERT_EQ(flac.right[i], static_cast<std::int32_t>(std::round(stem.right[i] * 8388607.0f))) << i;
  }

  // FFmpeg reads it back too, as the engine's decoder: the same samples at full scale 2^23.
  auto decoded = audio::read(path);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->frames(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Writing scales by 8388607 but reading divides by 8388608, so a written 1.0 comes back just
    // below 1. The division itself is exact in float, as 24-bit samples fit its significand.
    ASSERT_EQ(decoded->left[i], static_cast<float>(flac.left[i]) / 8388608.0f) << i;
    ASSERT_EQ(decoded->right[i], static_cast<float>(flac.right[i]) / 8388608.0f) << i;
  }
}

TEST(AudioWriteFlac, AStemReplacesAnOlderFileAndAMissingFolderIsAFailure) {
  TempFolder folder;
  const auto path = folder.write("bass.flac", std::string(1 << 20, 'x')).string();
  Stereo stem{std::vector<float>(100, 0.25f), std::vector<float>(100, -0.25f)};
  ASSERT_TRUE(audio::write_flac(path, stem));
  // The old file was 1 MiB, so a smaller size shows that it was replaced and not just overwritten
  // at its start.
  EXPECT_LT(fs::file_size(path), 1u << 20);
  auto back = audio::read(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->frames(), 100u);

  const auto nowhere = (folder.path() / "no-such-folder" / "drums.flac").string();
  auto written = audio::write_flac(nowhere, stem);
  ASSERT_FALSE(written);
  // The folder is not created on the way, and the message carries the full path with the system's
  // reason.
  EXPECT_EQ(written.error(), "cannot write " + nowhere + ": No such file or directory");
}
