// A page's separation job over a real WebSocket, run by the real separation tool: the site serves
// the ML manifest, the ONNX Runtime library (one URL) and a tiny model (in two parts) on HTTPS, with
// the song, and takes the reports and the two stems.
#include "jobs/separate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "decode/audio_file.hpp"
#include "downloads/download_agent.hpp"
#include "downloads/verified.hpp"
#include "media/wav.hpp"
#include "separation_rig.hpp"
#include "support/run_tool.hpp"
#include "support/served_engine.hpp"
#include "support/test_site.hpp"
#include "wire/writer.hpp"

#ifdef ORVALUNE_ML_PROGRAM

namespace separate = native_engine::separate;
using test_support::ScopedEnv;
using test_support::TestSite;

namespace {

// Shared by the song and the check of the decoded stems, so a stem that comes back resampled is
// noticed.
constexpr std::uint32_t rate = 44100;

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// it.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// One second of a different tone in each channel.
native_engine::media::Take song() {
  // Samples are interleaved, left then right: 44100 frames make 88200 values. Tones and levels
  // differ between the channels, so swapped or mixed channels would fail the comparison with the
  // stems.
  native_engine::media::Take take;
  take.rate = rate;
  for (std::uint32_t i = 0; i < rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    take.samples.push_back(static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t)));
    take.samples.push_back(static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 330 * t)));
  }
  return take;
}

// Interleaved stereo of a whole audio file.
std::vector<float> decoded(const std::string& bytes) {
  auto reader = native_engine::audio_file::Reader::open(
      std::make_unique<native_engine::audio_file::MemorySource>(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
      "flac");
  EXPECT_TRUE(reader);
  std::vector<float> samples;
  // The expectation above does not leave the function, so this return keeps a reader that failed
  // to open from being used.
  if (!reader) return samples;
  EXPECT_EQ(reader->track().sample_rate, rate);
  // The loop ends on a read error as well as on the empty block that marks the end. An error thus
  // gives too few samples, which the caller's comparison of sizes catches.
  while (auto block = reader->next()) {
    if (!*block) break;
    samples.insert(samples.end(), (*block)->stereo.begin(), (*block)->stereo.end());
  }
  return samples;
}

// The members are built from top to bottom and depend on it: the engine's options need the site's
// URLs, and the page needs the engine's port. The tool's variable is set after the engine is built
// but before the page opens, in time for the greeting that lists the job kinds.
struct SeparationEngine {
  TestSite site{TestSite::Scheme::https};
  test_support::TempFolder models;
  test_support::ServedEngine served{options_for(site)};
  ScopedEnv tool{"ORVALUNE_ML_BIN", ORVALUNE_ML_PROGRAM};
  // Both asset variables are cleared, because a value from the developer's own shell would make
  // the job pass over the manifest. The test that wants them sets them again in its own scope.
  ScopedEnv no_models{"ORVALUNE_ML_MODELS", std::nullopt};
  ScopedEnv no_runtime{"ORVALUNE_ML_RUNTIME", std::nullopt};
  test_support::Page page{served.port(), headers_for(site)};
  std::vector<float> song_samples = song().samples;

  SeparationEngine() {
    EXPECT_EQ(test_support::run_tool({"/usr/bin/python3", ORVALUNE_ML_MODEL_MAKER, models.path().string()}), "");
    const auto wav = native_engine::media::wav_24(song());
    site.script("/songs/song.wav", {{200, std::string(wav.begin(), wav.end())}});
    // Neither the manifest nor "/store/main" is scripted here: the first is up to the test, and a
    // separation delivers to the stems' places only.
    for (const char* path : {"/~/s1/progress", "/~/s1/finish", "/~/s1/fail", "/store/vocals", "/store/drums"})
      site.script(path, {{200}});
  }
  // Static, as is the function for the headers, because both run in member initialisers, before
  // the object is complete.
  static test_support::EngineOptions options_for(const TestSite& site) {
    test_support::EngineOptions options;
    // The page sends this same origin in its headers; the two have to agree for the engine to know
    // the page as one of a development site.
    options.dev_origins = site.origin("localhost") + "\n";
    options.separation_downloads = separate::DownloadSettings{site.url("/downloads/ml/manifest.json", "localhost"),
                                                              {site.certificate_pem()}};
    return options;
  }
  static test_support::PageHeaders headers_for(const TestSite& site) {
    test_support::PageHeaders headers;
    headers.origin = site.origin("localhost");
    return headers;
  }

  // Stems and upload URLs are matched by position, so vocals must come first in both lists.
  std::string ticket() const {
    const auto at = site.origin("localhost") + "/~/s1";
    return R"({"type":"runJob","job":{"id":"s1","kind":"separate","model":"htdemucs","sourceUrl":")" +
           site.url("/songs/song.wav", "localhost") + R"(","stems":["vocals","drums"],"stemUploadUrls":[")" +
           site.url("/store/vocals") + R"(",")" + site.url("/store/drums") + R"("],"uploadUrl":")" +
           site.url("/store/main") + R"(","progressUrl":")" + at + R"(/progress","finishUrl":")" + at +
           R"(/finish","failUrl":")" + at + R"(/fail"}})";
  }

  // Runs the job from the page and checks what a done separation leaves behind.
  void separate_and_check() {
    // An ASSERT leaves only this function, so the checks a test makes after calling it still run.
    ASSERT_TRUE(page.open());
    const auto hello = page.read_type("hello");
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->find(R"("render","separate"])"), std::string::npos) << "the tool is found: " << *hello;
    ASSERT_TRUE(page.send(ticket()));
    // The acceptance has the same message type as the end of the job, so it must be read first or
    // the loop below would take it for the end.
    EXPECT_EQ(page.read_type("job"), R"({"type":"job","id":"s1","state":"accepted","error":null})");
    // The job downloads and separates for a while: up to ten minutes, by the page's 30 s reads.
    std::optional<std::string> ended;
    // Twenty reads of 30 s make the ten minutes; a closed page ends the wait early, and the
    // comparison below then fails on the missing message.
    for (int tries = 0; tries < 20 && !ended && page.open(); ++tries) ended = page.read_type("job");
    EXPECT_EQ(ended, R"({"type":"job","id":"s1","state":"done","error":null})");

    for (const auto& [path, share] : {std::pair{"/store/vocals", 0}, std::pair{"/store/drums", 1}}) {
      const auto stored = site.requests_to(path);
      ASSERT_EQ(stored.size(), 1u) << path;
      EXPECT_EQ(stored[0].method, "PUT");
      EXPECT_EQ(stored[0].header("Content-Type"), "audio/flac");
      // The tiny model gives each of its four stems a quarter of the song.
      const auto stem = decoded(stored[0].body);
      ASSERT_EQ(stem.size(), song_samples.size()) << path;
      float most = 0;
      // The largest deviation from a quarter of the song over both channels. The louder tone peaks
      // at 0.4, so its stem peaks near 0.1 and the tolerance is about a thousandth of that.
      for (std::size_t i = 0; i < stem.size(); ++i) most = std::max(most, std::fabs(stem[i] - song_samples[i] / 4));
      EXPECT_LT(most, 1e-4f) << path << (share ? " (drums)" : " (vocals)");
    }
    const auto finish = site.requests_to("/~/s1/finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_TRUE(finish[0].body.starts_with(R"({"durationSeconds":)")) << finish[0].body;
    // Reads the number after the colon, where std::stod stops by itself at the closing brace. The
    // song has 44100 frames at 44100 per second, hence one second.
    EXPECT_NEAR(std::stod(finish[0].body.substr(finish[0].body.find(':') + 1)), 1.0, 1e-6);
    EXPECT_TRUE(site.requests_to("/~/s1/fail").empty());

    // 1 first; the downloads and the audio at most 9 (a rise below a whole point is not posted);
    // then at least the loading's 10, the separation's end at 90 and the second upload's 94.5, in
    // this order, and never 99 or above.
    std::vector<float> posts;
    for (const auto& request : site.requests_to("/~/s1/progress"))
      posts.push_back(std::stof(request.body.substr(request.body.find(':') + 1)));
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.front(), 1.0f);
    EXPECT_EQ(posts.back(), 94.5f);
    // Counts the landmarks met so far and moves on only when the next one is due. Posts of 1, 9,
    // 10, 50, 90 and 94.5 would take it through 0, 0, 1, 1, 2 and 3; with 90 before 10 it would
    // never reach 3.
    std::size_t next = 0;
    const float landmarks[] = {10, 90, 94.5f};
    for (float post : posts) {
      EXPECT_GE(post, 1.0f);
      EXPECT_LT(post, 99.0f);
      // Looked at before the count moves, so the 10 that ends the download phase is itself allowed
      // while a 9.5 is not.
      if (next == 0) {
        EXPECT_TRUE(post <= 9 || post == 10) << post;
      }
      if (next < std::size(landmarks) && post == landmarks[next]) ++next;
    }
    EXPECT_EQ(next, std::size(landmarks)) << "the landmarks of the job come in order";

    const auto rows = served.shared().jobs.list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "done");
    // The board shows 100 for a done job although the last percent posted to the site was 94.5.
    EXPECT_EQ(rows[0].progress, 100);
    EXPECT_EQ(rows[0].title, "Separating stems");
    EXPECT_FALSE(rows[0].link) << "a separation waits for no link";
    // Neither a process of the tool nor a file of the job may outlive it.
    EXPECT_EQ(separation_test::children_named("orvalune-ml"), 0);
    EXPECT_TRUE(separation_test::job_leftovers().empty());
  }
};

}  // namespace

TEST(SeparationEndToEnd, APagesJobFetchesTheAssetsByTheManifestAndDeliversTheStems) {
  SeparationEngine rig;
  const auto runtime = file_text(ORVALUNE_ONNXRUNTIME);
  ASSERT_FALSE(runtime.empty()) << ORVALUNE_ONNXRUNTIME << " is missing: run scripts/setup";
  const auto model = file_text(rig.models.path() / "htdemucs.onnx");
  // For an odd size the spare byte falls to the second part. The parts make the model again only
  // when joined in the order the manifest lists them.
  const auto half = model.size() / 2;
  rig.site.script("/files/runtime", {{200, runtime}});
  rig.site.script("/files/model.1", {{200, model.substr(0, half)}});
  rig.site.script("/files/model.2", {{200, model.substr(half)}});
  const auto runtime_digest = native_engine::downloads::sha256_of(ORVALUNE_ONNXRUNTIME);
  // Taken over the whole model, as the manifest gives one digest for the joined file and none for
  // its parts.
  const auto model_digest = native_engine::downloads::sha256_of(rig.models.path() / "htdemucs.onnx");
  ASSERT_TRUE(runtime_digest && model_digest);
  rig.site.script("/downloads/ml/manifest.json",
                  {{200, R"({"version":"1.30.0-test","runtime":{"linux-x64":{"url":")" +
                             rig.site.url("/files/runtime", "localhost") + R"(","sha256":")" + *runtime_digest +
                             R"(","file":"libonnxruntime.so.1"}},"models":{"htdemucs":{"parts":[")" +
                             rig.site.url("/files/model.1", "localhost") + R"(",")" +
                             rig.site.url("/files/model.2", "localhost") + R"("],"sha256":")" + *model_digest +
                             R"("}}})"}});
  rig.separate_and_check();
  EXPECT_EQ(rig.site.requests_to("/downloads/ml/manifest.json").size(), 1u);
  // The assets are kept in a folder named by the manifest's version. Hashing them there shows that
  // the two parts were joined without loss and that the files stay after the job.
  const auto kept = rig.served.folders().data() / "orvalune-native-engine" / "ml" / "1.30.0-test";
  EXPECT_EQ(native_engine::downloads::sha256_of(kept / "libonnxruntime.so.1"), *runtime_digest);
  EXPECT_EQ(native_engine::downloads::sha256_of(kept / "models" / "htdemucs.onnx"), *model_digest);
}

TEST(SeparationEndToEnd, WithTheAssetsNamedByTheEnvironmentNoManifestIsAskedFor) {
  SeparationEngine rig;
  // Declared after the rig, so these values replace the cleared ones and are undone before the
  // rig's own are.
  ScopedEnv models("ORVALUNE_ML_MODELS", rig.models.path().string());
  ScopedEnv runtime("ORVALUNE_ML_RUNTIME", ORVALUNE_ONNXRUNTIME);
  rig.separate_and_check();
  EXPECT_TRUE(rig.site.requests_to("/downloads/ml/manifest.json").empty());
}

#endif

// Stands outside the #ifdef because it needs no separation tool, so it also runs in a build
// without one.
TEST(SeparationEndToEnd, WithoutTheToolAPagesJobFailsAndTheSiteHearsWhy) {
  test_support::TestSite site(test_support::TestSite::Scheme::https);
  for (const char* path : {"/~/s2/progress", "/~/s2/fail"}) site.script(path, {{200}});
  test_support::EngineOptions options;
  options.dev_origins = site.origin("localhost") + "\n";
  test_support::ServedEngine served(options);
  // The test sets no ORVALUNE_ML_BIN itself, so this path has to equal the value in force while
  // `served` lives, or the expected text below will not match.
  const auto missing = (served.folders().config() / "no-such-tool").string();
  test_support::PageHeaders headers;
  headers.origin = site.origin("localhost");
  test_support::Page page(served.port(), headers);
  ASSERT_TRUE(page.open() && page.read_type("hello"));
  const auto at = site.origin("localhost") + "/~/s2";
  // The ticket has no song and no stem places, and its upload URL is no URL: the job must fail on
  // the tool before it needs them.
  ASSERT_TRUE(page.send(R"({"type":"runJob","job":{"id":"s2","kind":"separate","model":"htdemucs","uploadUrl":"x",)"
                        R"("progressUrl":")" + at + R"(/progress","finishUrl":")" + at + R"(/finish","failUrl":")" +
                        at + R"(/fail"}})"));
  EXPECT_EQ(page.read_type("job"), R"({"type":"job","id":"s2","state":"accepted","error":null})");
  const auto why = "ORVALUNE_ML_BIN points at nothing: " + missing;
  // Keeps what the failing job prints out of the test's output; the text is dropped unchecked.
  testing::internal::CaptureStderr();
  // The reason goes through the engine's own JSON quoting, so the comparison holds even if the
  // folder's path has characters that need escaping.
  EXPECT_EQ(page.read_type("job"), R"({"type":"job","id":"s2","state":"failed","error":)" +
                                       native_engine::wire::quoted(why) + "}");
  testing::internal::GetCapturedStderr();
  std::vector<std::string> fails;
  for (const auto& request : site.requests_to("/~/s2/fail")) fails.push_back(request.body);
  EXPECT_EQ(fails, std::vector<std::string>{R"({"error":)" + native_engine::wire::quoted(why) + "}"});
  std::vector<std::string> posts;
  for (const auto& request : site.requests_to("/~/s2/progress")) posts.push_back(request.body);
  // The first percent goes out before the tool is looked for, so the site hears of a start even
  // from a job that cannot run.
  EXPECT_EQ(posts, std::vector<std::string>{R"({"progress":1})"});
  const auto rows = served.shared().jobs.list();
  ASSERT_EQ(rows.size(), 1u);
  // The failure leaves the row's summary at the step the job had reached.
  EXPECT_EQ(rows[0].summary, "Getting ready");
}
