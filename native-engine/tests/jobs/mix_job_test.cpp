/*
 * Runs mix jobs against a local test site and checks what reaches it: progress posts, the uploaded
 * WAV, and the finish or fail report. MixSite supplies the site and a reporter whose URLs point to
 * it, and input_of wraps a small synth project with a time range. Each case gets a fresh site, so
 * the recorded requests belong to that case alone. The site's scripted answers decide whether a
 * job goes on, stops or fails.
 */
#include "jobs/mix_job.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine.hpp"
#include "support/test_site.hpp"

namespace jobs = native_engine::jobs;
namespace project = native_engine::project;
using test_support::SiteAnswer;
using test_support::TestSite;

namespace {

// A site that takes every report and upload of job "j1" unless scripted otherwise.
struct MixSite {
  // The constructor scripts 200 for all four paths. A test that calls script again for a path
  // replaces that answer, and does so before the job runs.
  TestSite site;
  MixSite() {
    for (const char* path : {"/~/j1/progress", "/~/j1/finish", "/~/j1/fail", "/store/mix"}) site.script(path, {{200}});
  }
  jobs::HttpReporter reporter() const {
    jobs::JobTicket ticket;
    ticket.id = "j1";
    ticket.kind = "mix";
    ticket.upload_url = site.url("/store/mix");
    // The reports go to the host name localhost, while the upload uses the site's default host.
    // Whether certificates are skipped is decided for each URL by is_local_dev_url.
    ticket.progress_url = site.url("/~/j1/progress", "localhost");
    ticket.finish_url = site.url("/~/j1/finish", "localhost");
    ticket.fail_url = site.url("/~/j1/fail", "localhost");
    jobs::ReporterSettings settings;
    settings.skips_certificates = [](std::string_view url) { return native_engine::engine::is_local_dev_url(url); };
    return jobs::HttpReporter(ticket, settings);
  }
  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> found;
    for (const auto& request : site.requests_to(path)) found.push_back(request.body);
    return found;
  }
};

// One synth lane holding a note from 0.2 s to 0.8 s.
project::ProjectSpec synth_project() {
  project::ProjectSpec given;
  project::LaneSpec lane;
  lane.id = "a";
  lane.gain = 1;
  lane.instrument = project::InstrumentSpec{project::InstrumentSpec::Synth{"keys"}};
  lane.notes.push_back(project::NoteSpec{0.2, 0.8, 60, 100});
  given.lanes.push_back(std::move(lane));
  return given;
}

// A project of nullopt stands for an app with nothing open. The media library is new and empty,
// which is enough because the synth lane refers to no media.
jobs::MixInput input_of(std::optional<project::ProjectSpec> given, double from, double to, double tail = 0) {
  jobs::MixInput input;
  input.project = std::move(given);
  input.rate = 48000;
  input.media = std::make_shared<native_engine::media::MediaLibrary>();
  input.range = {from, to, tail};
  return input;
}

// Gives one string to compare for all three outcomes. Failed is the only alternative left at the
// end; std::get would throw for another.
std::string said(const jobs::JobOutcome& outcome) {
  if (std::holds_alternative<jobs::JobOutcome::Done>(outcome.kind)) return "done";
  if (std::holds_alternative<jobs::JobOutcome::Stopped>(outcome.kind)) return "stopped";
  return std::get<jobs::JobOutcome::Failed>(outcome.kind).text;
}

// Copies the bytes because an offset such as 34 is not aligned for a 32-bit read. The result is
// right on a little-endian machine, and the caller makes sure that at + 4 bytes exist.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

}  // namespace

// Fractions are clamped to 0..1 and turned into percent, and one is posted only when it is at
// least 5 above the last one posted, counting from 0. So 3 is held back, 6 goes out, and 12
// follows because it is 6 higher; a second 100 is not sent. A 409 makes the call return false, and
// the later 25 is still posted but returns false too. A 500 does not stop the job.
TEST(MixProgress, PostsOnlyStepsOfFiveAndStopsWhenTheSiteSaysGone) {
  struct Case {
    std::vector<float> fractions;
    std::vector<std::string> posted;
    std::vector<SiteAnswer> answers;
    std::vector<bool> go_on;
  } cases[] = {
      {{0.03f, 0.06f, 0.12f}, {R"({"progress":6})", R"({"progress":12})"}, {{200}}, {true, true, true}},
      {{0.05f, 1.0f}, {R"({"progress":5})", R"({"progress":100})"}, {{200}}, {true, true}},
      {{-1.0f, 2.0f, 2.0f}, {R"({"progress":100})"}, {{200}}, {true, true, true}},
      {{0.1f, 0.2f, 0.25f}, {R"({"progress":10})", R"({"progress":20})", R"({"progress":25})"}, {{200}, {409}},
       {true, false, false}},
      {{0.1f, 0.2f}, {R"({"progress":10})", R"({"progress":20})"}, {{500}}, {true, true}},
  };
  for (const auto& c : cases) {
    MixSite place;
    place.site.script("/~/j1/progress", c.answers);
    auto reporter = place.reporter();
    jobs::MixProgress progress(reporter);
    std::vector<bool> go_on;
    for (float f : c.fractions) go_on.push_back(progress(f));
    EXPECT_EQ(place.bodies("/~/j1/progress"), c.posted) << c.fractions[0];
    EXPECT_EQ(go_on, c.go_on) << c.fractions[0];
  }
}

// The length is to plus tail, less from, with from raised to 0 at least: (1 + 0.5 - 0) * 48000 =
// 72000 frames. A range that ends before it starts gives 0 frames, not an error. Each frame takes
// 6 bytes, two channels of 3.
TEST(RunMix, RendersTheRangeUploadsItAsWavAndFinishes) {
  struct Case {
    double from, to, tail;
    std::uint32_t frames;
  } cases[] = {
      {0, 1, 0, 48000},
      {-1, 1, 0.5, 72000},  // starts at 0
      {2, 1, 0, 0},         // nothing to render: an empty WAV still goes
  };
  for (const auto& c : cases) {
    MixSite place;
    auto reporter = place.reporter();
    EXPECT_EQ(said(jobs::run_mix(reporter, input_of(synth_project(), c.from, c.to, c.tail))), "done");
    const auto stored = place.site.requests_to("/store/mix");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].header("Content-Type"), "audio/wav");
    const auto& wav = stored[0].body;
    // Must hold before the reads below, since le32 does not check the length.
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(wav, 24), 48000u);
    // The field at 34 is 16 bits wide; the mask drops the two bytes after it, which already belong
    // to the "data" tag.
    EXPECT_EQ(le32(wav, 34) & 0xFFFF, 24u) << "bits per sample";
    EXPECT_EQ(le32(wav, 40), c.frames * 6u);
    EXPECT_EQ(wav.size(), 44u + c.frames * 6u);
    const auto posts = place.bodies("/~/j1/progress");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.front(), R"({"progress":2})");
    EXPECT_EQ(posts.back(), R"({"progress":100})");
    EXPECT_EQ(place.bodies("/~/j1/finish"), std::vector<std::string>{"{}"});
    EXPECT_TRUE(place.bodies("/~/j1/fail").empty());
  }
}

// Both 404 and 409 mean that the job is gone. At the first post this stops the job before the
// upload, and as the answer to finish it gives "stopped" although the file is already stored. A
// 409 to the closing post of 100 changes nothing, and neither does a 500 to progress posts. A 500
// to finish fails the job, and the same text goes to the fail URL.
TEST(RunMix, EndsAsTheSiteAndTheInputSay) {
  struct Case {
    std::string name;
    bool has_project;
    std::vector<SiteAnswer> progress;
    unsigned finish;
    std::string outcome;
    bool uploaded;
    std::vector<std::string> failures;
  } cases[] = {
      {"no project", false, {{200}}, 200, "the Orvalune app has no project to mix", false,
       {R"({"error":"the Orvalune app has no project to mix"})"}},
      {"gone at once", true, {{404}}, 200, "stopped", false, {}},
      {"gone at the end", true, {{200}, {409}}, 200, "done", true, {}},
      {"finish gone", true, {{200}}, 404, "stopped", true, {}},
      {"progress failing", true, {{500}}, 200, "done", true, {}},
      {"finish failing", true, {{200}}, 500, "the site did not take the file (HTTP 500)", true,
       {R"x({"error":"the site did not take the file (HTTP 500)"})x"}},
  };
  for (const auto& c : cases) {
    MixSite place;
    place.site.script("/~/j1/progress", c.progress);
    place.site.script("/~/j1/finish", {{c.finish}});
    auto reporter = place.reporter();
    // Less than a second of audio: the only posts are 2 at the start and 100 at the end.
    const auto outcome = jobs::run_mix(reporter, input_of(c.has_project ? std::optional(synth_project()) : std::nullopt, 0, 0.5));
    EXPECT_EQ(said(outcome), c.outcome) << c.name;
    EXPECT_EQ(place.site.requests_to("/store/mix").size(), c.uploaded ? 1u : 0u) << c.name;
    EXPECT_EQ(place.bodies("/~/j1/fail"), c.failures) << c.name;
    // The 2 is posted before the project is looked at, so the site sees it even though the job
    // then fails.
    if (c.name == "no project") {
      EXPECT_EQ(place.bodies("/~/j1/progress"), std::vector<std::string>{R"({"progress":2})"});
    }
  }
}

// The range is 60 s long so that a progress step falls inside the mix-down itself. A stopped job
// reports neither finish nor fail.
TEST(RunMix, AGoneAnswerDuringTheMixDownStopsItWithoutAnUpload) {
  MixSite place;
  place.site.script("/~/j1/progress", {{200}, {409}});
  auto reporter = place.reporter();
  EXPECT_EQ(said(jobs::run_mix(reporter, input_of(synth_project(), 0, 60))), "stopped");
  // 2 at the start, then the first step of 5 percent (after about 3 s of the 60): gone.
  const auto posts = place.bodies("/~/j1/progress");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], R"({"progress":2})");
  // Only the start of the number is compared, as the first step may land a little above 5.
  EXPECT_TRUE(posts[1].starts_with(R"({"progress":5)")) << posts[1];
  EXPECT_TRUE(place.site.requests_to("/store/mix").empty());
  EXPECT_TRUE(place.bodies("/~/j1/fail").empty());
  EXPECT_TRUE(place.bodies("/~/j1/finish").empty());
}
