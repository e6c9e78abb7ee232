// The video encoder: its command line and rate rule, real encodes with Debian's ffmpeg checked by
// ffprobe, the tail of its error output, and its verified download through the encoder manifest.
#include "jobs/video_encoder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/text.hpp"

#include "downloads/download_agent.hpp"
#include "downloads/verified.hpp"
#include "jobs/temp_file.hpp"
#include "render_rig.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"
#include "support/test_site.hpp"

namespace {

using native_engine::video::Encoder;
using native_engine::video::StartHeader;

TEST(EncoderArgs, AreTheWholeCommandLineWithTheMixBetweenThePicturesAndTheVideo) {
  // The last field says there is no mix, yet the second call below passes one: the arguments
  // follow the path given, not this field.
  const StartHeader header{640, 360, 30, 100, false};
  // The rates follow from the header: 640 × 360 × 30 × 0.11 = 760320, with 1.5 times that as the
  // maximum and twice that as the buffer. The 60 is two seconds of pictures.
  const std::vector<std::string> video = {
      "-c:v", "libx264", "-b:v", "760320", "-maxrate", "1140480", "-bufsize", "1520640", "-g", "60", "-bf", "0",
      "-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
      "-color_range", "tv", "-movflags", "+faststart", "/job/render.mp4"};
  // ffmpeg applies options to the next file named, so the raw format, size and rate must stand
  // before the input they describe.
  std::vector<std::string> without = {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                      "yuv420p", "-s", "640x360", "-r", "30", "-i", "pipe:0"};
  // Copied before the video options are added, because the mix arguments belong between the two
  // groups.
  auto with = without;
  // `apad` extends the sound with endless silence and `-shortest` ends the output with the
  // pictures. A short mix thus cannot cut the video, and a long one is cut to it.
  for (const char* arg : {"-i", "/job/mix.wav", "-map", "0:v:0", "-map", "1:a:0", "-af", "apad", "-c:a", "aac", "-b:a",
                          "320k", "-shortest"})
    with.emplace_back(arg);
  without.insert(without.end(), video.begin(), video.end());
  with.insert(with.end(), video.begin(), video.end());
  EXPECT_EQ(native_engine::video::encoder_args(header, std::nullopt, "high", "/job/render.mp4"), without);
  EXPECT_EQ(native_engine::video::encoder_args(header, std::filesystem::path("/job/mix.wav"), "high", "/job/render.mp4"),
            with);
}

TEST(EncoderArgs, FollowTheRateRule) {
  struct Case {
    StartHeader header;
    std::string quality;
    // The rate as text: whole rates carry no decimals.
    std::string rate;
    std::uint64_t bitrate;
    std::uint32_t gop;
  };
  // The bitrate is width × height × rate times 0.07, 0.11 or 0.16 for medium, high and very-high;
  // an unknown quality gives the result of high. The picture group is twice the rate, rounded and
  // at least 1: 29.97 gives 59.94, so 60, and 0.4 gives 0.8, so 1.
  const Case cases[] = {
      {{1920, 1080, 30}, "high", "30", 6842880, 60},
      {{1920, 1080, 30}, "very-high", "30", 9953280, 60},
      {{1920, 1080, 30}, "medium", "30", 4354560, 60},
      {{1920, 1080, 30}, "ultra", "30", 6842880, 60},
      {{640, 360, 0.5}, "high", "0.5", 25344, 1},
      {{640, 360, 0.4}, "high", "0.4", 25344, 1},  // the rate rule takes 1 picture a second
      {{1080, 1920, 29.97}, "high", "29.97", 6836037, 60},
  };
  for (const auto& [header, quality, rate, bitrate, gop] : cases) {
    const auto args = native_engine::video::encoder_args(header, std::nullopt, quality, "/o.mp4");
    // Reads the argument after the first match, so the flag must be present in `args`.
    const auto named = [&](const std::string& flag) { return *(std::find(args.begin(), args.end(), flag) + 1); };
    EXPECT_EQ(named("-r"), rate) << rate;
    EXPECT_EQ(named("-b:v"), std::to_string(bitrate)) << rate << " " << quality;
    // Whole-number arithmetic that multiplies first: 6836037 × 3 / 2 gives 10254055, with the half
    // dropped.
    EXPECT_EQ(named("-maxrate"), std::to_string(bitrate * 3 / 2));
    EXPECT_EQ(named("-bufsize"), std::to_string(bitrate * 2));
    EXPECT_EQ(named("-g"), std::to_string(gop)) << rate;
  }
  // 2^62 pixels times 1e300 exceeds even the largest double. Converting such a value to an integer
  // is undefined in C++, so the rate has to be capped before that.
  EXPECT_EQ(native_engine::video::rates_for({1u << 31, 1u << 31, 1e300}, "high").bitrate, UINT64_MAX);
}

// Ten pictures of 64 × 48 with a grey that grows.
std::vector<std::string> pictures(int count, int width, int height) {
  std::vector<std::string> all;
  for (int n = 0; n < count; ++n) {
    // One brightness byte per pixel, from 20 for the first picture to 200 for the tenth. The value
    // fits a byte for up to 12 pictures.
    std::string picture(width * height, static_cast<char>(20 + 20 * n));
    // The two quarter-size colour planes of yuv420p, both at the neutral 128. A 64 × 48 picture is
    // 3072 + 1536 = 4608 bytes.
    picture.append(width * height / 2, static_cast<char>(128));
    all.push_back(std::move(picture));
  }
  return all;
}

struct EncodeCase {
  bool mix;
};

class RealEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(RealEncode, TenPicturesBecomeAnH264VideoThatFfprobeReads) {
  auto folder = native_engine::jobs::TempDir::make("encode");
  ASSERT_TRUE(folder) << folder.error();
  std::optional<std::filesystem::path> mix;
  if (GetParam().mix) {
    mix = folder->path() / "mix.wav";
    // Two seconds of sound against ten pictures at 25 a second, which last 0.4 seconds, so the mix
    // is the longer input.
    ASSERT_EQ(test_support::run_tool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                                      "-ac", "2", mix->string()}),
              "");
  }
  const auto output = folder->path() / "render.mp4";
  // The header's mix flag and the optional path are set from the same parameter and so agree.
  auto encoder = Encoder::start("/usr/bin/ffmpeg", {64, 48, 25, 10, GetParam().mix}, mix, "high", output);
  ASSERT_TRUE(encoder) << encoder.error();
  for (const auto& picture : pictures(10, 64, 48)) ASSERT_TRUE(encoder->write(picture));
  // The output may be read only after this: ffmpeg completes an MP4 file when its input ends.
  auto exit = encoder->finish();
  ASSERT_TRUE(exit) << exit.error();
  // Two separate checks: `exit` itself tells whether the process could be waited for, `success`
  // how it ended.
  EXPECT_TRUE(exit->success()) << encoder->last_words();
  EXPECT_EQ(encoder->last_words(), "");
  const auto streams = render_rig::probe(output);
  // Stops on a wrong count, since the streams are indexed below.
  ASSERT_EQ(streams.size(), GetParam().mix ? 2u : 1u);
  EXPECT_EQ(streams[0].at("codec_type"), "video");
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("width"), "64");
  EXPECT_EQ(streams[0].at("height"), "48");
  EXPECT_EQ(streams[0].at("nb_read_frames"), "10");
  if (GetParam().mix) {
    EXPECT_EQ(streams[1].at("codec_type"), "audio");
    EXPECT_EQ(streams[1].at("codec_name"), "aac");
  }
}

// The names replace the default /0 and /1; GoogleTest takes only letters, digits and underscores
// here.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutAMix, RealEncode, testing::Values(EncodeCase{false}, EncodeCase{true}),
                         [](const auto& info) { return info.param.mix ? std::string("WithMix") : std::string("NoMix"); });

// An encoder that says `words` on its error output and fails.
std::filesystem::path talking_encoder(const std::filesystem::path& folder, const std::string& words) {
  // The words go through a file and not through the script's text, so line ends and invalid bytes
  // need no shell quoting. The temporary stream closes at the end of the statement, which leaves
  // the file complete.
  std::ofstream(folder / "said", std::ios::binary) << words;
  const auto script = folder / "encoder";
  // The script reads its input to the end before it speaks, so it exits only once the encoder's
  // input is closed.
  std::ofstream(script) << "#!/bin/sh\ncat > /dev/null\ncat " << (folder / "said").string() << " >&2\nexit 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

TEST(Encoder, KeepsTheLastFifteenHundredCharactersOfItsErrorsTrimmedAndRepaired) {
  auto folder = native_engine::jobs::TempDir::make("tail");
  ASSERT_TRUE(folder) << folder.error();
  struct Case {
    std::string said;
    std::string kept;
  };
  std::string long_words;
  // Each round adds 4 characters in 5 bytes, since é takes two, so a limit counted in bytes would
  // keep a different tail.
  for (int i = 0; i < 400; ++i) long_words += "é" + std::to_string(i % 10) + "  ";  // 1600 characters
  // The last 1499 characters of the words and the line end, trimmed.
  std::string last_words = long_words;
  // Drops 101 characters, taking both bytes of an é together: 25 whole rounds and the é of the
  // next. The tail then begins with the digit 5, and trimming removes only the two spaces at its
  // end.
  for (std::size_t dropped = 0; dropped < 1600 - 1499;) {
    const auto lead = static_cast<unsigned char>(last_words.front());
    last_words.erase(0, lead >= 0xC0 ? 2 : 1);
    ++dropped;
  }
  const Case cases[] = {
      {"  \n boom: no codec\n\n", "boom: no codec"},
      {long_words + "\n", std::string(native_engine::text::trim(last_words))},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [said, kept] : cases) {
    auto encoder = Encoder::start(talking_encoder(folder->path(), said), {8, 8, 1}, std::nullopt, "high", "/dev/null");
    ASSERT_TRUE(encoder) << encoder.error();
    // An encoder that fails still finishes normally here; its failure shows in the exit code.
    auto exit = encoder->finish();
    ASSERT_TRUE(exit) << exit.error();
    EXPECT_EQ(exit->code, 3);
    EXPECT_EQ(encoder->last_words(), kept);
  }

  // A program that does not exist fails at `start`, not at `finish`. Only the beginning of the
  // text is compared, as the system's reason follows it.
  auto missing = Encoder::start(folder->path() / "none", {8, 8, 1}, std::nullopt, "high", "/dev/null");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("the video encoder did not start (")) << missing.error();
}

TEST(FfmpegPath, DownloadsTheEncoderOfTheManifestVerifiedAndRunnable) {
  test_support::TestSite site(test_support::TestSite::Scheme::https);
  const native_engine::downloads::Trust trust{site.certificate_pem()};
  test_support::TempFolder config;
  // The download lands under this folder, so the user's own configuration is not touched.
  test_support::ScopedEnv home("XDG_CONFIG_HOME", config.path().string());
  // Must be unset, because a path named in this variable is used in place of the download, as the
  // end of the test shows.
  test_support::ScopedEnv no_named("ORVALUNE_FFMPEG", std::nullopt);
  std::ifstream binary("/usr/bin/ffmpeg", std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(binary)), std::istreambuf_iterator<char>());
  const auto digest = *native_engine::downloads::sha256_of("/usr/bin/ffmpeg");
  site.script("/bin/ffmpeg", {{200, bytes}});
  const auto manifest_url = site.url("/downloads/tools/ffmpeg/manifest.json", "localhost");
  // The Windows entry holds an unusable address and digest, so success shows that the Linux entry
  // was chosen.
  site.script("/downloads/tools/ffmpeg/manifest.json",
              {{200, R"({"version":"7.1","files":{"windows-x64":{"url":"x","sha256":"y"},"linux-x64":{"url":")" +
                         site.url("/bin/ffmpeg", "localhost") + R"(","sha256":")" + digest + R"("}}})"}});

  auto path = native_engine::video::ffmpeg_path(manifest_url, trust);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, config.path() / "Orvalune" / "tools" / "ffmpeg-7.1");
  struct stat info{};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The mask leaves the permission bits and drops the file type, which `st_mode` also holds.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(test_support::run_tool({path->string(), "-hide_banner", "-version"}), "") << "the download runs";
  EXPECT_EQ(site.requests_to("/bin/ffmpeg").size(), 1u);
  ASSERT_TRUE(native_engine::video::ffmpeg_path(manifest_url, trust));
  EXPECT_EQ(site.requests_to("/bin/ffmpeg").size(), 1u) << "a verified encoder is not fetched again";
  EXPECT_EQ(site.requests_to("/downloads/tools/ffmpeg/manifest.json").size(), 2u) << "the list is read every time";

  site.script("/downloads/tools/ffmpeg/manifest.json", {{200, R"({"version":"7.1","files":{"windows-x64":{"url":"x","sha256":"y"}}})"}});
  EXPECT_EQ(native_engine::video::ffmpeg_path(manifest_url, trust).error(), "no encoder for this computer yet");
  // The version becomes part of the file name, so one with path separators is refused. The file
  // list is empty, yet the error is about the name: that check comes before the search for this
  // computer's entry.
  site.script("/downloads/tools/ffmpeg/manifest.json", {{200, R"({"version":"../../bin/x","files":{}})"}});
  EXPECT_NE(native_engine::video::ffmpeg_path(manifest_url, trust).error().find("must be a plain file name"),
            std::string::npos);

  // A named encoder that does not exist is an error, with no fallback to the download.
  test_support::ScopedEnv named("ORVALUNE_FFMPEG", "/nowhere/ffmpeg");
  EXPECT_EQ(native_engine::video::ffmpeg_path(manifest_url).error(), "ORVALUNE_FFMPEG points at nothing: /nowhere/ffmpeg");
}

}  // namespace
