#include "media/media.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "decode/audio_file.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
namespace media = native_engine::media;
using media::ClipAudio;
using media::MediaLibrary;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

ClipAudio clip_of(std::int16_t value, std::size_t frames = 4) {
  return ClipAudio{media::I16(frames * 2, value), frames, 48000, true};
}

std::vector<std::pair<std::string, std::string>> failed_of(const media::MediaStatus& status) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& failure : status.failed) out.emplace_back(failure.key, failure.message);
  return out;
}

std::int16_t first_sample(const std::shared_ptr<const ClipAudio>& clip) {
  return std::get<media::I16>(clip->samples).front();
}

}  // namespace

TEST(MediaLibrary, KeyGoesFromLoadingToReadyAndAFailedReuploadKeepsTheOldClip) {
  MediaLibrary library;
  EXPECT_EQ(library.get("k"), nullptr);

  library.begin("k");
  library.begin("k");  // listed once however often it is begun
  EXPECT_THAT(library.status().loading, ElementsAre("k"));
  EXPECT_THAT(library.status().ready, IsEmpty());
  EXPECT_EQ(library.get("k"), nullptr);

  library.finish("k", clip_of(1));
  auto first = library.get("k");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first_sample(first), 1);
  EXPECT_THAT(library.status().loading, IsEmpty());
  EXPECT_THAT(library.status().ready, ElementsAre("k"));

  // While a re-upload decodes, the older clip stays ready and playable.
  library.begin("k");
  EXPECT_THAT(library.status().loading, ElementsAre("k"));
  EXPECT_THAT(library.status().ready, ElementsAre("k"));
  EXPECT_EQ(library.get("k"), first);

  library.finish("k", std::unexpected(std::string("The file holds no audio")));
  auto status = library.status();
  EXPECT_THAT(status.ready, ElementsAre("k"));
  EXPECT_THAT(status.loading, IsEmpty());
  EXPECT_THAT(failed_of(status), ElementsAre(std::pair<std::string, std::string>("k", "The file holds no audio")));
  EXPECT_EQ(library.get("k"), first);

  // A later failure replaces the text; a success replaces the clip and clears the failure.
  library.begin("k");
  library.finish("k", std::unexpected(std::string("second")));
  EXPECT_THAT(failed_of(library.status()), ElementsAre(std::pair<std::string, std::string>("k", "second")));
  library.begin("k");
  library.finish("k", clip_of(3));
  EXPECT_THAT(library.status().failed, IsEmpty());
  EXPECT_EQ(first_sample(library.get("k")), 3);
  // A holder of the replaced clip keeps a valid clip.
  EXPECT_EQ(first_sample(first), 1);
}

TEST(MediaLibrary, KeysAreKeptApartByteForByte) {
  MediaLibrary library;
  for (std::string key : {"a", "A", "a ", ""}) {
    library.begin(key);
    library.finish(key, clip_of(static_cast<std::int16_t>(key.size() * 10 + (key == "A"))));
  }
  library.begin("b");
  library.finish("b", std::unexpected(std::string("bad")));
  library.begin("loading");
  auto status = library.status();
  EXPECT_THAT(status.ready, UnorderedElementsAre("a", "A", "a ", ""));
  EXPECT_THAT(status.loading, ElementsAre("loading"));
  EXPECT_THAT(failed_of(status), ElementsAre(std::pair<std::string, std::string>("b", "bad")));
  EXPECT_EQ(first_sample(library.get("A")), 11);
  EXPECT_EQ(first_sample(library.get("a ")), 20);
  EXPECT_EQ(library.get("b"), nullptr);
  EXPECT_EQ(library.get("a  "), nullptr);
}

// Every hello lists the library: failures keep only the newest texts, and the clips stop at their
// number, so a page that uploads without end cannot grow what every page is sent.
TEST(MediaLibrary, OnlyTheNewestFailuresAreListed) {
  MediaLibrary library;
  const auto fail = [&](const std::string& key, const std::string& text) {
    library.begin(key);
    library.finish(key, std::unexpected(text));
  };
  for (int i = 0; i < 100; ++i) fail("bad-" + std::to_string(i), "text " + std::to_string(i));
  fail("bad-40", "again");  // a newer text for a listed key makes it the newest
  fail("bad-101", "newest");
  std::vector<std::string> expected;
  for (int i = 37; i < 100; ++i)  // the newest 64: 36 went when bad-101 came
    if (i != 40) expected.push_back("bad-" + std::to_string(i));
  expected.insert(expected.end(), {"bad-40", "bad-101"});
  std::vector<std::string> listed;
  for (const auto& failure : library.status().failed) listed.push_back(failure.key);
  EXPECT_THAT(listed, UnorderedElementsAreArray(expected));
  EXPECT_EQ(listed.size(), MediaLibrary::most_failures);

  // A success clears its key's text; the room is there for the next failure without a loss.
  library.begin("bad-101");
  library.finish("bad-101", clip_of(1));
  fail("bad-102", "later");
  const auto status = library.status();
  EXPECT_EQ(status.failed.size(), MediaLibrary::most_failures);
  EXPECT_TRUE(std::ranges::any_of(status.failed, [](const auto& f) { return f.key == "bad-37"; }));
  EXPECT_FALSE(std::ranges::any_of(status.failed, [](const auto& f) { return f.key == "bad-101"; }));
}

TEST(MediaLibrary, AFullLibraryRefusesNewKeysAndStillReplacesItsClips) {
  MediaLibrary library;
  for (std::size_t i = 0; i < MediaLibrary::most_clips; ++i) {
    const auto key = "clip-" + std::to_string(i);
    EXPECT_EQ(library.refusal(key), std::nullopt);
    library.begin(key);
    library.finish(key, clip_of(1, 1));
  }
  const std::string full = "The engine holds the most clips it keeps (4096 in all)";
  EXPECT_EQ(library.refusal("one more"), full);
  EXPECT_EQ(library.refusal("clip-7"), std::nullopt);
  // `finish` holds the line too: an upload that began before the library filled.
  library.begin("one more");
  library.finish("one more", clip_of(2, 1));
  EXPECT_EQ(library.get("one more"), nullptr);
  EXPECT_THAT(failed_of(library.status()), ElementsAre(std::pair<std::string, std::string>("one more", full)));
  EXPECT_EQ(library.status().ready.size(), MediaLibrary::most_clips);
  library.begin("clip-7");
  library.finish("clip-7", clip_of(9, 1));
  EXPECT_EQ(first_sample(library.get("clip-7")), 9);
}

TEST(MediaLibrary, ABrokenCollectionIsEmptyAndUnchangedWhileTheOthersWork) {
  enum class Collection { clips, pending, failures };
  for (auto broken : {Collection::clips, Collection::pending, Collection::failures}) {
    SCOPED_TRACE(static_cast<int>(broken));
    auto collections = std::make_shared<media::MediaCollections>();
    MediaLibrary library(media::default_memory_budget(), collections);
    library.begin("old");
    library.finish("old", std::unexpected(std::string("old failure")));
    library.begin("old");
    library.finish("old", clip_of(1));  // clears the failure when that list works
    library.begin("bad");
    library.finish("bad", std::unexpected(std::string("bad failure")));
    // Left broken as a holder that failed halfway would leave it.
    switch (broken) {
      case Collection::clips: collections->clips.mark_broken(); break;
      case Collection::pending: collections->pending.mark_broken(); break;
      case Collection::failures: collections->failures.mark_broken(); break;
    }

    library.begin("new");
    library.begin("stuck");
    library.finish("new", clip_of(2));
    library.finish("bad", clip_of(3));
    library.begin("gone");
    library.finish("gone", std::unexpected(std::string("gone failure")));
    auto status = library.status();

    if (broken == Collection::clips) {
      EXPECT_THAT(status.ready, IsEmpty());
      EXPECT_EQ(library.get("old"), nullptr);
      EXPECT_EQ(library.get("new"), nullptr);
    } else {
      EXPECT_THAT(status.ready, UnorderedElementsAre("old", "new", "bad"));
      EXPECT_EQ(first_sample(library.get("new")), 2);
    }
    if (broken == Collection::pending) EXPECT_THAT(status.loading, IsEmpty());
    else EXPECT_THAT(status.loading, ElementsAre("stuck"));
    if (broken == Collection::failures) {
      EXPECT_THAT(status.failed, IsEmpty());
    } else {
      // The later success of "bad" clears its failure even when its clip could not be filed.
      EXPECT_THAT(failed_of(status), ElementsAre(std::pair<std::string, std::string>("gone", "gone failure")));
    }
  }
}

TEST(MediaDecode, FormatHintIsTheShortLastPieceOfTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"song.mp3", "mp3"},      {"take", "take"},        {"song.backup", ""}, {"ends.", ""},
      {"a.b.flac", "flac"},     {"x.txt", "txt"},        {"", ""},            {"long-name", ""},
      {"five5", "five5"},       {".wav", "wav"},         {"dir/a.m4a", "m4a"},
  };
  for (const auto& [name, hint] : cases) EXPECT_EQ(media::extension_hint(name), hint) << name;
}

// ---- decoding real files, made at test time by ffmpeg and sox ----

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr const char* kFfprobe = "/usr/bin/ffprobe";
constexpr const char* kSox = "/usr/bin/sox";

// Runs ffmpeg, sox or ffprobe; a missing tool fails the test rather than skipping it.
bool run(std::vector<std::string> argv) {
  const auto problem = test_support::run_tool(std::move(argv));
  EXPECT_EQ(problem, "");
  return problem.empty();
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void write_raw(const fs::path& path, const std::vector<T>& values) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

template <class T>
std::vector<T> read_raw(const fs::path& path) {
  const auto bytes = read_bytes(path);
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

std::expected<ClipAudio, std::string> decode_file(const fs::path& path, std::string name = {}) {
  return media::decode(read_bytes(path), name.empty() ? path.filename().string() : name);
}

// A decode whose storage fails past `most_samples` samples, as it does when memory runs out.
std::expected<ClipAudio, std::string> decode_within(std::vector<std::uint8_t> bytes, std::string_view name,
                                                    std::size_t most_samples) {
  return media::decode(std::move(bytes), name, nullptr, most_samples);
}

// Interleaved test signals: a different tone per channel, with the extremes of the range first.
constexpr std::size_t kFrames = 22050;

std::vector<std::int16_t> tone16(int channels, std::size_t frames = kFrames) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      double value = (8000.0 + 3000.0 * c) * std::sin(2 * std::numbers::pi * (220.0 * (c + 1)) * double(i) / 44100.0);
      if (i == 0) value = c % 2 ? -32768 : 32767;
      out.push_back(static_cast<std::int16_t>(std::lround(value)));
    }
  return out;
}

// 24-bit values in the top of 32-bit words, as a 24-bit encoder takes them.
std::vector<std::int32_t> tone24() {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < kFrames; ++i)
    for (int c = 0; c < 2; ++c) {
      long value = std::lround((3000000.0 + 2000000.0 * c) * std::sin(2 * std::numbers::pi * (330.0 * (c + 1)) * double(i) / 44100.0));
      if (i == 0) value = c ? -8388608 : 8388607;
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 8));
    }
  return out;
}

std::vector<float> tone_float() {
  std::vector<float> out;
  const float first[] = {1.0f, -1.0f, 1.5f, -0.25f, 1e-9f, -0.0f};
  for (float value : first) out.push_back(value);
  while (out.size() < 2 * kFrames)
    out.push_back(0.7f * static_cast<float>(std::sin(0.01 * double(out.size()))));
  return out;
}

// The stereo a clip should hold when its decoder's float output is `reference` (interleaved, with
// `channels` channels): channels 0 and 1, or 0 twice, each rounded to 16 bits.
std::vector<std::int16_t> as_stereo_i16(const std::vector<float>& reference, int channels) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + channels <= reference.size(); i += channels)
    for (int c : {0, channels >= 2 ? 1 : 0}) {
      const float scaled = std::round(reference[i + c] * 32768.0f);
      out.push_back(static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f)));
    }
  return out;
}

std::vector<std::int16_t> as_stereo(const std::vector<std::int16_t>& source, int channels) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + channels <= source.size(); i += channels) {
    out.push_back(source[i]);
    out.push_back(source[i + (channels >= 2 ? 1 : 0)]);
  }
  return out;
}

// FFmpeg's own decode of the first audio track to floats, with nothing trimmed, as the reference
// for lossy files.
std::vector<float> reference_decode(const fs::path& file, const fs::path& folder) {
  const auto out = folder / (file.filename().string() + ".reference.f32");
  std::vector<std::string> argv{kFfmpeg, "-v", "error", "-y", "-flags2", "+skip_manual"};
  if (file.extension() == ".m4a") argv.insert(argv.end(), {"-ignore_editlist", "1"});
  argv.insert(argv.end(), {"-i", file.string(), "-map", "0:a:0", "-c:a", "pcm_f32le", "-f", "f32le", out.string()});
  run(argv);
  return read_raw<float>(out);
}

// Makes the files the tests decode, from raw signals, in one temporary folder.
class Files {
public:
  Files() {
    write_raw(raw16_, tone16(2));
    write_raw(raw24_, tone24());
    write_raw(rawf_, tone_float());
  }
  const fs::path& folder() const { return folder_.path(); }
  fs::path path(const std::string& name) const { return folder() / name; }

  // ffmpeg from one of the raw signals ("s16", "s24", "f32") with output options.
  fs::path from_raw(const std::string& name, const std::string& raw, std::vector<std::string> options) {
    std::vector<std::string> argv{kFfmpeg, "-v", "error", "-y"};
    if (raw == "s16") argv.insert(argv.end(), {"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", raw16_.string()});
    if (raw == "s24") argv.insert(argv.end(), {"-f", "s32le", "-ar", "44100", "-ac", "2", "-i", raw24_.string()});
    if (raw == "f32") argv.insert(argv.end(), {"-f", "f32le", "-ar", "44100", "-ac", "2", "-i", rawf_.string()});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path(name).string());
    run(argv);
    return path(name);
  }
  // ffmpeg with free arguments (lavfi sources and the like).
  fs::path ffmpeg(const std::string& name, std::vector<std::string> arguments) {
    std::vector<std::string> argv{kFfmpeg, "-v", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(path(name).string());
    run(argv);
    return path(name);
  }
  // sox from the 16-bit raw signal with output options.
  fs::path sox(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> argv{kSox, "-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c", "2", raw16_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path(name).string());
    run(argv);
    return path(name);
  }
  // The byte position and size of each packet of the first audio track.
  std::vector<std::pair<std::size_t, std::size_t>> packets(const fs::path& file) {
    const auto out = path(file.filename().string() + ".packets");
    run({kFfprobe, "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pos,size", "-of",
         "csv=p=0", "-o", out.string(), file.string()});
    std::vector<std::pair<std::size_t, std::size_t>> list;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // ffprobe writes the fields in its own order: size, then position.
      std::size_t size = 0, pos = 0;
      char comma = 0;
      std::istringstream(line) >> size >> comma >> pos;
      list.emplace_back(pos, size);
    }
    return list;
  }

private:
  test_support::TempFolder folder_;
  fs::path raw16_ = folder_.path() / "tone.s16";
  fs::path raw24_ = folder_.path() / "tone.s24";
  fs::path rawf_ = folder_.path() / "tone.f32";
};

const media::I16* i16_of(const ClipAudio& clip) { return std::get_if<media::I16>(&clip.samples); }
const media::F32* f32_of(const ClipAudio& clip) { return std::get_if<media::F32>(&clip.samples); }

}  // namespace

TEST(MediaDecode, LosslessFilesKeepTheirExactValuesIn16BitsOrFloats) {
  Files files;
  const auto s16 = tone16(2);
  const auto s24 = tone24();
  const auto f32 = tone_float();
  std::vector<float> s24_as_float;
  for (auto v : s24) s24_as_float.push_back(static_cast<float>(v >> 8) / 8388608.0f);

  struct Case {
    fs::path file;
    std::string name;  // the upload's name, when not the file's
    const void* expected;  // s16, s24_as_float or f32
  };
  const Case cases[] = {
      {files.sox("sox16.wav", {"-b", "16"}), "", &s16},
      {files.sox("sox16.wav", {"-b", "16"}), "sox16.txt", &s16},  // detected by content
      {files.from_raw("s16.flac", "s16", {"-c:a", "flac"}), "", &s16},
      {files.from_raw("s16-alac.m4a", "s16", {"-c:a", "alac"}), "", &s16},
      {files.from_raw("s16-flac.oga", "s16", {"-c:a", "flac", "-f", "ogg"}), "", &s16},
      {files.from_raw("s24.wav", "s24", {"-c:a", "pcm_s24le"}), "", &s24_as_float},
      {files.from_raw("s24.flac", "s24", {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}), "", &s24_as_float},
      {files.from_raw("s24-alac.m4a", "s24", {"-c:a", "alac", "-sample_fmt", "s32p"}), "", &s24_as_float},
      {files.from_raw("s24-flac.oga", "s24", {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24", "-f", "ogg"}), "", &s24_as_float},
      {files.from_raw("f32.wav", "f32", {"-c:a", "pcm_f32le"}), "", &f32},
      // A picture track before the audio track (cover art in an MP4).
      {files.ffmpeg("picture-first.m4a", {"-f", "lavfi", "-i", "color=red:s=16x16:d=1", "-f", "s16le", "-ar", "44100", "-ac", "2",
                                          "-i", (files.folder() / "tone.s16").string(), "-map", "0:v", "-map", "1:a",
                                          "-c:v", "mjpeg", "-c:a", "alac", "-shortest", "-f", "mp4"}),
       "", &s16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " as " + c.name);
    auto clip = decode_file(c.file, c.name);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->sample_rate, 44100u);
    EXPECT_EQ(clip->frames, kFrames);
    EXPECT_FALSE(clip->mono);
    if (c.expected == &s16) {
      ASSERT_NE(i16_of(*clip), nullptr);
      EXPECT_EQ(*i16_of(*clip), s16);
    } else {
      ASSERT_NE(f32_of(*clip), nullptr);
      const auto& want = *static_cast<const std::vector<float>*>(c.expected);
      ASSERT_EQ(f32_of(*clip)->size(), want.size());
      // Bit for bit, so that -0.0 and values beyond full scale are seen to pass unchanged.
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*f32_of(*clip))[i]), std::bit_cast<std::uint32_t>(want[i])) << "sample " << i;
    }
  }
}

TEST(MediaDecode, LossyAndNarrowFilesAre16BitRoundingsOfTheDecodedFloatsWithNothingTrimmed) {
  Files files;
  const std::string square = "aevalsrc=if(lt(mod(t*200\\,1)\\,0.5)\\,1\\,-1)|if(lt(mod(t*300\\,1)\\,0.5)\\,1\\,-1):s=44100:d=0.5";
  struct Case {
    fs::path file;
    std::size_t packet_frames;  // the codec's fixed frames per packet; 0 when it varies
  };
  const Case cases[] = {
      {files.from_raw("tone.mp3", "s16", {"-c:a", "libmp3lame"}), 1152},
      {files.from_raw("tone.aac", "s16", {"-c:a", "aac", "-f", "adts"}), 1024},
      {files.from_raw("tone.m4a", "s16", {"-c:a", "aac"}), 1024},
      {files.from_raw("tone.ogg", "s16", {"-c:a", "libvorbis"}), 0},
      {files.sox("alaw.wav", {"-e", "a-law"}), 0},
      {files.sox("u8.wav", {"-e", "unsigned", "-b", "8"}), 0},
      // A full-scale square decodes past +1.0 and -1.0, which clamp to 32767 and -32768.
      {files.ffmpeg("square.mp3", {"-f", "lavfi", "-i", square, "-c:a", "libmp3lame"}), 1152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto reference = reference_decode(c.file, files.folder());
    ASSERT_FALSE(reference.empty());
    auto clip = decode_file(c.file);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->sample_rate, 44100u);
    EXPECT_FALSE(clip->mono);
    ASSERT_NE(i16_of(*clip), nullptr);
    EXPECT_EQ(*i16_of(*clip), as_stereo_i16(reference, 2));
    EXPECT_EQ(clip->frames, reference.size() / 2);
    if (c.packet_frames) {
      // The encoder's delay and padding stay: whole packets, more than the signal had.
      EXPECT_EQ(clip->frames % c.packet_frames, 0u);
      EXPECT_GT(clip->frames, c.file.filename() == "square.mp3" ? std::size_t{22050} : kFrames);
    }
    if (c.file.filename() == "square.mp3") {
      EXPECT_GT(std::count_if(reference.begin(), reference.end(), [](float v) { return v >= 1.0f; }), 0);
      EXPECT_GT(std::count_if(reference.begin(), reference.end(), [](float v) { return v <= -1.0f; }), 0);
    }
  }
}

TEST(MediaDecode, MonoFillsBothSidesAndMoreChannelsKeepTheFirstTwo) {
  Files files;
  const auto mono = tone16(1);
  const auto six = tone16(6, 4800);
  write_raw(files.path("mono.s16"), mono);
  write_raw(files.path("six.s16"), six);
  const auto mono_in = std::vector<std::string>{"-f", "s16le", "-ar", "44100", "-ac", "1", "-i", files.path("mono.s16").string()};
  const auto six_in = std::vector<std::string>{"-f", "s16le", "-ar", "48000", "-ch_layout", "5.1", "-i", files.path("six.s16").string()};
  auto with = [](std::vector<std::string> input, std::vector<std::string> options) {
    input.insert(input.end(), options.begin(), options.end());
    return input;
  };
  struct Case {
    fs::path file;
    int channels;
    bool lossy;  // compared with FFmpeg's own decode rather than the source
  };
  const Case cases[] = {
      {files.ffmpeg("mono.wav", with(mono_in, {"-c:a", "pcm_s16le"})), 1, false},
      {files.ffmpeg("mono.flac", with(mono_in, {"-c:a", "flac"})), 1, false},
      {files.ffmpeg("mono.mp3", with(mono_in, {"-c:a", "libmp3lame"})), 1, true},
      {files.ffmpeg("mono.ogg", with(mono_in, {"-c:a", "libvorbis"})), 1, true},
      {files.ffmpeg("six.wav", with(six_in, {"-c:a", "pcm_s16le"})), 6, false},
      {files.ffmpeg("six.flac", with(six_in, {"-c:a", "flac"})), 6, false},
      {files.ffmpeg("six.m4a", with(six_in, {"-c:a", "aac"})), 6, true},
      {files.ffmpeg("six.ogg", with(six_in, {"-c:a", "libvorbis"})), 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto clip = decode_file(c.file);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->mono, c.channels == 1);
    ASSERT_NE(i16_of(*clip), nullptr);
    const auto& samples = *i16_of(*clip);
    if (c.lossy) {
      EXPECT_EQ(samples, as_stereo_i16(reference_decode(c.file, files.folder()), c.channels));
    } else {
      EXPECT_EQ(samples, as_stereo(c.channels == 1 ? mono : six, c.channels));
    }
    if (c.channels == 1) {
      for (std::size_t i = 0; i < samples.size(); i += 2) ASSERT_EQ(samples[i], samples[i + 1]) << "frame " << i / 2;
    }
  }
}

TEST(MediaDecode, EachFailureTextComesFromAFileThatShowsIt) {
  Files files;
  // A FLAC stream whose only header declares a sample rate of 0.
  std::vector<std::uint8_t> no_rate = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0x10, 0, 0x10, 0};
  no_rate.resize(8 + 34);
  no_rate[8 + 10 + 2] = 0x02;  // rate 0, 2 channels, 16 bits
  no_rate[8 + 10 + 3] = 0xF0;
  write_bytes(files.path("no-rate.flac"), no_rate);
  files.ffmpeg("video-only.mp4", {"-f", "lavfi", "-i", "color=red:s=16x16:d=0.2", "-c:v", "mjpeg"});
  files.from_raw("opus.ogg", "s16", {"-ar", "48000", "-c:a", "libopus"});
  files.from_raw("adpcm.wav", "s16", {"-c:a", "adpcm_ima_wav"});
  files.from_raw("headers-only.wav", "s16", {"-t", "0", "-c:a", "pcm_s16le"});
  files.from_raw("headers-only.flac", "s16", {"-t", "0", "-c:a", "flac"});
  // An ALAC packet in the middle that begins with an element the decoder does not implement.
  const auto alac = files.from_raw("unsupported.m4a", "s16", {"-c:a", "alac"});
  auto bytes = read_bytes(alac);
  const auto packets = files.packets(alac);
  ASSERT_GT(packets.size(), 3u);
  bytes[packets[2].first] = 0x40;  // element type 2 (coupling channel) in the top three bits
  write_bytes(alac, bytes);
  write_bytes(files.path("text.wav"), {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't'});

  const std::pair<const char*, std::string> cases[] = {
      {"text.wav", "Not an audio file the engine reads: "},
      {"video-only.mp4", "The file has no audio track"},
      {"no-rate.flac", "The file does not say its sample rate"},
      {"opus.ogg", "No decoder for this audio: "},
      {"adpcm.wav", "No decoder for this audio: "},
      {"unsupported.m4a", "The audio stops decoding: "},
      {"headers-only.wav", "The file holds no audio"},
      {"headers-only.flac", "The file holds no audio"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto clip = decode_file(files.path(name));
    ASSERT_FALSE(clip);
    if (text.ends_with(": ")) {
      EXPECT_THAT(clip.error(), StartsWith(text));
      EXPECT_GT(clip.error().size(), text.size()) << "the decoder's own text follows";
    } else {
      EXPECT_EQ(clip.error(), text);
    }
  }
}

TEST(MediaDecode, AFileCutShortGivesTheAudioUpToTheCut) {
  Files files;
  // Four seconds, so that the Ogg file has several pages after its headers.
  auto tone = [&](const std::string& name, const std::string& codec) {
    return files.ffmpeg(name, {"-f", "lavfi", "-i", "sine=frequency=330:duration=4", "-ac", "2", "-c:a", codec});
  };
  const auto full_wav = tone("full.wav", "pcm_s16le");
  const auto full_flac = tone("full.flac", "flac");
  const auto full_mp3 = tone("full.mp3", "libmp3lame");
  const auto full_ogg = tone("full.ogg", "libvorbis");
  for (const auto& full : {full_wav, full_flac, full_mp3, full_ogg}) {
    SCOPED_TRACE(full.filename().string());
    auto whole = decode_file(full);
    ASSERT_TRUE(whole) << whole.error();
    const auto packets = files.packets(full);
    ASSERT_GT(packets.size(), 4u);
    // Cut in the middle of a packet about two thirds in.
    const auto [pos, size] = packets[packets.size() * 2 / 3];
    auto bytes = read_bytes(full);
    bytes.resize(pos + size / 2);
    auto cut = media::decode(bytes, full.filename().string());
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_GT(cut->frames, whole->frames / 2);
    EXPECT_LT(cut->frames, whole->frames);
    const auto& head = *i16_of(*cut);
    const auto& all = *i16_of(*whole);
    // The decoded part is the whole file's beginning; the packet at the cut may decode partly or
    // not at all, so the last packet's worth of frames is left out of the comparison.
    const std::size_t compared = head.size() > 2 * 4608 ? head.size() - 2 * 4608 : 0;
    EXPECT_GT(compared, 0u);
    EXPECT_TRUE(std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(compared), all.begin()));
    if (full == full_wav) {
      // PCM decodes every whole frame before the cut.
      EXPECT_EQ(cut->frames, (bytes.size() - packets[0].first) / 4);
    }
  }
}

TEST(MediaDecode, ACorruptPacketInTheMiddleIsLeftOut) {
  Files files;
  const auto file = files.from_raw("corrupt.m4a", "s16", {"-c:a", "alac"});
  const auto packets = files.packets(file);
  ASSERT_GT(packets.size(), 3u);
  auto bytes = read_bytes(file);
  const auto [pos, size] = packets[2];
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), size, std::uint8_t{0});
  auto clip = media::decode(bytes, "corrupt.m4a");
  ASSERT_TRUE(clip) << clip.error();
  // ALAC packets hold 4096 frames each; the rest of the signal closes up around the gap.
  const auto source = tone16(2);
  ASSERT_EQ(clip->frames, kFrames - 4096);
  std::vector<std::int16_t> expected(source.begin(), source.begin() + 2 * 2 * 4096);
  expected.insert(expected.end(), source.begin() + 2 * 3 * 4096, source.end());
  EXPECT_EQ(*i16_of(*clip), expected);
}

TEST(MediaDecode, AChainedOggStreamEndsWhereItsParametersChange) {
  Files files;
  const auto first = files.ffmpeg("first.ogg", {"-f", "lavfi", "-i", "sine=sample_rate=22050:duration=0.5", "-ac", "2", "-c:a", "libvorbis"});
  const auto second = files.ffmpeg("second.ogg", {"-f", "lavfi", "-i", "sine=sample_rate=44100:duration=0.5", "-ac", "1", "-c:a", "libvorbis"});
  auto chained = read_bytes(first);
  const auto more = read_bytes(second);
  chained.insert(chained.end(), more.begin(), more.end());
  auto alone = decode_file(first);
  auto clip = media::decode(chained, "chained.ogg");
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->sample_rate, 22050u);
  EXPECT_EQ(clip->samples, alone->samples);
}

TEST(MediaDecode, TheNameIsOnlyAHintAndNothingElseIsOpened) {
  Files files;
  const auto wav = files.from_raw("real.wav", "s16", {"-c:a", "pcm_s16le"});
  const auto concat = "ffconcat version 1.0\nfile '" + wav.string() + "'\n";
  const auto playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + wav.string() + "\n#EXT-X-ENDLIST\n";
  const auto local = "file:" + wav.string();
  const std::pair<std::string, std::string> cases[] = {
      {"", wav.string()},                  // the name of a real file, but no bytes
      {"", "file:" + wav.string()},        // the name as a URL
      {concat, "list.ffconcat"},           // a concat script naming a local file
      {concat, "list.txt"},
      {playlist, "list.m3u8"},             // a playlist naming a local file
      {local, "link.url"},
  };
  for (const auto& [content, name] : cases) {
    SCOPED_TRACE(name);
    auto clip = media::decode(std::vector<std::uint8_t>(content.begin(), content.end()), name);
    ASSERT_FALSE(clip) << "decoded " << clip->frames << " frames";
  }
}

TEST(MediaDecode, AHeaderThatClaimsHoursReservesOnlyWhatTheBytesCanHold) {
  Files files;
  // A real FLAC file whose header says it runs 2^36 - 1 frames, about 18 days at 44.1 kHz; a
  // reservation taken from the header alone would ask for 3 hours, 950 million samples.
  auto bytes = read_bytes(files.from_raw("short.flac", "s16", {"-c:a", "flac"}));
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
  bytes[8 + 13] |= 0x0F;  // the low 36 bits of the header's 8-byte word are the total frames
  for (int i = 14; i < 18; ++i) bytes[8 + i] = 0xFF;
  auto clip = decode_within(bytes, "short.flac", std::size_t{1} << 22);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->frames, kFrames);
  EXPECT_EQ(*i16_of(*clip), tone16(2));
}

TEST(MediaDecode, StorageThatCannotGrowFailsTheDecodeWithItsText) {
  Files files;
  const auto wav = files.from_raw("long.wav", "s16", {"-c:a", "pcm_s16le"});
  // A FLAC header may leave the length unknown (0): nothing is reserved and the storage grows.
  const auto flac = files.from_raw("unknown-length.flac", "s16", {"-c:a", "flac"});
  auto bytes = read_bytes(flac);
  bytes[8 + 13] &= 0xF0;
  for (int i = 14; i < 18; ++i) bytes[8 + i] = 0;
  write_bytes(flac, bytes);
  const auto expected = "The audio stops decoding: " + native_engine::audio_file::out_of_memory_text();
  for (const auto& file : {wav, flac}) {
    SCOPED_TRACE(file.filename().string());
    {
      // The WAV fails at its reservation, the FLAC while growing.
      auto clip = decode_within(read_bytes(file), file.filename().string(), 20000);
      ASSERT_FALSE(clip);
      EXPECT_EQ(clip.error(), expected);
    }
    auto clip = decode_file(file);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->frames, kFrames);
  }
}

TEST(ClipBudget, TakesUpToItsLimitAndNoFurther) {
  media::ClipBudget budget(100);
  EXPECT_TRUE(budget.try_take(60));
  EXPECT_FALSE(budget.try_take(41));
  EXPECT_TRUE(budget.try_take(40));
  EXPECT_FALSE(budget.try_take(1));
  EXPECT_FALSE(budget.try_take(std::numeric_limits<std::size_t>::max()));
  budget.give_back(60);
  EXPECT_EQ(budget.used(), 40u);
  EXPECT_GT(media::default_memory_budget(), 0u);
}

TEST(MediaDecode, ABudgetStopsADecodeAtTheFirstStorageThatDoesNotFit) {
  Files files;
  // Ten minutes of silence: a small FLAC that says its length and would decode to 110 MB.
  const auto silence = files.ffmpeg("silence.flac", {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "600", "-c:a", "flac"});
  // ADTS streams say no length: their storage grows block by block.
  const auto long_aac = files.ffmpeg("long.aac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20",
                                                  "-ac", "2", "-c:a", "aac", "-f", "adts"});
  const auto short_aac = files.ffmpeg("short.aac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                                                    "-ac", "2", "-c:a", "aac", "-f", "adts"});
  auto budget = std::make_shared<media::ClipBudget>(std::size_t{1} << 20);
  for (const auto& file : {silence, long_aac}) {
    SCOPED_TRACE(file.filename().string());
    auto clip = media::decode(read_bytes(file), file.filename().string(), budget);
    ASSERT_FALSE(clip) << clip->frames << " frames";
    EXPECT_EQ(clip.error(), "The clip does not fit in the memory kept for decoded clips (1 MiB in all)");
    EXPECT_EQ(budget->used(), 0u);  // what the decode had taken is back
  }
  // A clip that fits holds its share for as long as it lives.
  auto decoded = media::decode(read_bytes(short_aac), "short.aac", budget);
  ASSERT_TRUE(decoded) << decoded.error();
  auto kept = std::make_unique<ClipAudio>(std::move(*decoded));
  EXPECT_EQ(budget->used(), i16_of(*kept)->capacity() * sizeof(std::int16_t));
  EXPECT_GE(kept->frames, 48000u);
  kept.reset();
  EXPECT_EQ(budget->used(), 0u);
}

// A clip counts what it holds, and its decode holds little more on the way: each file fits a
// budget only a quarter larger than its samples, whether its container says its length (the
// silence compresses past what the bytes can plausibly hold, so nothing is reserved), says none
// (a FLAC whose header leaves it unknown) or says it exactly.
TEST(MediaDecode, AClipFitsABudgetAQuarterLargerThanItsSamples) {
  Files files;
  const auto unknown_length = [](fs::path flac) {
    auto bytes = read_bytes(flac);
    bytes[8 + 13] &= 0xF0;  // the low 36 bits of the header's 8-byte word are the total frames
    for (int i = 14; i < 18; ++i) bytes[8 + i] = 0;
    write_bytes(flac, bytes);
    return flac;
  };
  const auto tone = "sine=frequency=440:sample_rate=48000:duration=60";
  struct Case {
    fs::path file;
    bool floats;
  };
  const Case cases[] = {
      {files.ffmpeg("silence.flac", {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "60", "-c:a", "flac"}), false},
      {unknown_length(files.ffmpeg("unknown-length.flac", {"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "flac"})), false},
      {files.ffmpeg("tone24.flac", {"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "flac", "-sample_fmt", "s32",
                                    "-bits_per_raw_sample", "24"}),
       true},
      {files.ffmpeg("tone.wav", {"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "pcm_s16le"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const std::size_t samples = 2 * 60 * 48000;
    const std::size_t held = samples * (c.floats ? sizeof(float) : sizeof(std::int16_t));
    auto budget = std::make_shared<media::ClipBudget>(held + held / 4);
    auto clip = media::decode(read_bytes(c.file), c.file.filename().string(), budget);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->frames, samples / 2);
    EXPECT_EQ(budget->used(), held);
    EXPECT_EQ(clip->memory.bytes(), held);
  }
}
