// The render, page-mix and page-stems jobs with Debian's chromium on the tests' own render page
// (served over HTTPS on localhost by the test site, which also takes the job's reports and
// uploads) and Debian's ffmpeg: what each delivers, how each fails, and that none leaves a browser,
// an encoder or its folder behind.
#include "jobs/page_jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "jobs/temp_file.hpp"
#include "render_rig.hpp"
#include "support/eventually.hpp"
#include "support/served_engine.hpp"

namespace {

using native_engine::jobs::JobOutcome;
using native_engine::jobs::JobReporter;

// The job's real reporter, with what the job told it on the way.
class Recording final : public JobReporter {
public:
  // Only keeps a reference, so the wrapped reporter must outlive this one. Each call is passed on
  // and its answer handed back unchanged, so the job behaves as it would with the real reporter.
  explicit Recording(JobReporter& inner) : inner_(inner) {}
  native_engine::jobs::Gone progress(float percent) override { return inner_.progress(percent); }
  native_engine::jobs::Done upload(const std::filesystem::path& file, std::string_view type) override {
    return inner_.upload(file, type);
  }
  native_engine::jobs::Done upload_separated(std::string_view stem, const std::filesystem::path& file) override {
    return inner_.upload_separated(stem, file);
  }
  native_engine::jobs::Gone finish_separation(double seconds) override { return inner_.finish_separation(seconds); }
  native_engine::jobs::Done upload_stem(std::string_view lane, const std::filesystem::path& file) override {
    // Recorded before the upload is tried, so a stem whose upload fails is listed too. Only the
    // file name is kept, because the job's folder has a different name on each run.
    stem_files.push_back(std::string(lane) + " " + file.filename().string());
    return inner_.upload_stem(lane, file);
  }
  void note(std::string_view text) override {
    // The text is copied, since the view need not stay valid after the call.
    notes.emplace_back(text);
    inner_.note(text);
  }
  native_engine::jobs::Gone finish() override { return inner_.finish(); }
  void fail(std::string_view text) override { inner_.fail(text); }

  std::vector<std::string> notes;
  std::vector<std::string> stem_files;

private:
  JobReporter& inner_;
};

// Flattens the outcome to one string, so a failed comparison prints the job's own reason. A
// failure with the text "no stems" reads "failed: no stems".
std::string state_of(const JobOutcome& outcome) {
  if (std::holds_alternative<JobOutcome::Done>(outcome.kind)) return "done";
  if (std::holds_alternative<JobOutcome::Stopped>(outcome.kind)) return "stopped";
  return "failed: " + std::get<JobOutcome::Failed>(outcome.kind).text;
}

using Runner = JobOutcome (*)(JobReporter&, const native_engine::jobs::JobTicket&,
                              const native_engine::video::PageJobSettings&);

// The two flags come last and default to false, so a case names them only when it needs them. To
// set `gone` alone, a case must first pass false for `no_browser`.
struct FailureCase {
  std::string name;
  Runner run;
  std::string kind;
  std::string query;  // the render page's; none when empty
  // As `state_of` writes it. The "failed: " prefix also decides whether the test expects a failure
  // post, and the rest of the text is that post's expected body.
  std::string ended;
  bool no_browser = false;
  bool gone = false;  // the site answers the second progress post with 409
};

class PageJobFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PageJobFailure, EndsAsThePageAndTheSiteSayAndLeavesNothingBehind) {
  const auto& c = GetParam();
  render_rig::Site site;
  site.accept_job("j");
  // The answers are used in order: the opening post of 2 gets 200, and the page's own progress,
  // posted next, gets 409.
  if (c.gone) site.site.script("/~/j/progress", {{200}, {409}});
  render_rig::Tools tools;
  std::optional<test_support::ScopedEnv> no_browser;
  // Set after `tools` and destroyed before it, so this path is the one in force while the job
  // runs.
  if (c.no_browser) no_browser.emplace("ORVALUNE_CHROME", "/nowhere/chrome");
  auto ticket = site.ticket("j", c.kind, c.query);
  auto http = render_rig::reporter_for(ticket);
  native_engine::video::PageJobSettings settings;
  // Bounds how long a silent page can hold up the test. The case that goes quiet after three
  // frames has to sit through this wait before it fails.
  settings.session.silence = std::chrono::seconds(10);
  // Keeps the job's log lines out of the test output. GoogleTest allows one capture of stderr at a
  // time, so this must be paired with the fetch right after the run.
  testing::internal::CaptureStderr();
  const auto outcome = c.run(http, ticket, settings);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_of(outcome), c.ended);
  const auto failures = site.bodies("/~/j/fail");
  if (c.ended.starts_with("failed: ")) {
    // "failed: " is 8 characters long, so `substr(8)` leaves the bare reason, as in {"error":"the
    // render page sent no stems"}. The reason is pasted in without JSON escaping, so a case's text
    // must not hold quotes or backslashes.
    EXPECT_EQ(failures, std::vector<std::string>{R"({"error":")" + c.ended.substr(8) + R"("})"});
  } else {
    EXPECT_TRUE(failures.empty()) << "a gone job posts no failure";
  }
  // `front()` needs at least one post. Even the case without a render page must therefore report 2
  // before it fails.
  EXPECT_EQ(site.bodies("/~/j/progress").front(), R"({"progress":2})");
  EXPECT_TRUE(site.site.requests_to("/store/j").empty());
  // Checked for every ending, including those where no browser was started, while the site and the
  // tools still exist.
  EXPECT_TRUE(render_rig::nothing_left_running());
  EXPECT_TRUE(render_rig::leftover_folders().empty());
}

// The trailing positional booleans are `no_browser` and then `gone`. The case name becomes part of
// the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageJobFailure,
    testing::Values(
        FailureCase{"NoRenderPage", native_engine::video::run_render, "render", "", "failed: the job has no render page"},
        FailureCase{"NoBrowserToDraw", native_engine::video::run_render, "render", "mode=frames",
                    "failed: no Chrome or Edge on this computer to draw the video with", true},
        FailureCase{"NoBrowserToMix", native_engine::video::run_page_stems, "stems", "mode=stems",
                    "failed: no Chrome or Edge on this computer to mix with", true},
        FailureCase{"FrameBeforeTheStart", native_engine::video::run_render, "render", "mode=first",
                    "failed: a frame came before the start"},
        FailureCase{"NoPicture", native_engine::video::run_render, "render", "mode=nothing",
                    "failed: the render page sent no picture"},
        FailureCase{"SilentAfterTheEncoderStarted", native_engine::video::run_render, "render", "mode=silent&n=3",
                    "failed: the render page stopped sending after frame 3"},
        FailureCase{"NoSound", native_engine::video::run_page_mix, "mix", "mode=nothing",
                    "failed: the render page sent no sound (is anything playing in the range?)"},
        FailureCase{"NoStems", native_engine::video::run_page_stems, "stems", "mode=nothing",
                    "failed: the render page sent no stems"},
        FailureCase{"PageError", native_engine::video::run_page_mix, "mix", "mode=error",
                    "failed: the render page failed: no reason given"},
        FailureCase{"GoneProgressAnswer", native_engine::video::run_page_mix, "mix", "mode=progress", "stopped", false,
                    true}),
    [](const auto& info) { return info.param.name; });

// Calls the job directly with its default settings instead of through the engine, so that
// `Recording` can sit between the job and the real reporter and see the notes and file names.
TEST(PageStems, UploadsOneWavPerStemWithItsNoteAndPostsTheFinish) {
  render_rig::Site site;
  site.accept_job("s");
  render_rig::Tools tools;
  auto ticket = site.ticket("s", "stems", "mode=stems&count=3");
  for (int i = 0; i < 3; ++i) {
    const auto lane = "lane-" + std::to_string(i);
    // Each lane needs both an entry in the ticket and a scripted answer from the site. The lanes
    // are listed in stem order, and the checks below expect stem 0 to go to lane-0, stem 1 to
    // lane-1 and so on.
    ticket.stem_uploads.push_back({lane, site.site.url("/store/s/" + lane, "localhost"), std::nullopt});
    site.site.script("/store/s/" + lane, {{200}});
  }
  auto http = render_rig::reporter_for(ticket);
  Recording reporter(http);
  EXPECT_EQ(state_of(native_engine::video::run_page_stems(reporter, ticket)), "done");
  // Notes count from 1, while the file names below count from 0 with three digits: "Stem 1 of 3"
  // belongs to stem-000.wav.
  EXPECT_EQ(reporter.notes, (std::vector<std::string>{"Stem 1 of 3 · a track", "Stem 2 of 3 · Track 1",
                                                      "Stem 3 of 3 · Track 2"}));
  EXPECT_EQ(reporter.stem_files,
            (std::vector<std::string>{"lane-0 stem-000.wav", "lane-1 stem-001.wav", "lane-2 stem-002.wav"}));
  for (int i = 0; i < 3; ++i) {
    const auto stored = site.site.requests_to("/store/s/lane-" + std::to_string(i));
    // An assertion that stops the test, because the next lines index the first request.
    ASSERT_EQ(stored.size(), 1u) << i;
    EXPECT_EQ(stored[0].body.substr(0, 4), "RIFF");
    // A 44-byte WAV header and 12000 frames of 4 bytes (two channels of 2 bytes) make 48044 bytes;
    // 12000 / 48000 is 0.25 seconds.
    EXPECT_EQ(stored[0].body.size(), 44u + 12000u * 4) << "a quarter second of 16-bit stereo at 48000 Hz";
  }
  EXPECT_EQ(site.bodies("/~/s/finish"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(render_rig::nothing_left_running());
  EXPECT_TRUE(render_rig::leftover_folders().empty());
}

TEST(TempDir, IsMadeNewAndPrivateInTheJobsFolderAndRemovedWithItsContent) {
  auto root = native_engine::paths::job_files_root();
  ASSERT_TRUE(root) << root.error();
  // Declared outside the block so the path can still be looked up once the `TempDir` has been
  // destroyed.
  std::filesystem::path made;
  {
    auto folder = native_engine::jobs::TempDir::make("page");
    ASSERT_TRUE(folder) << folder.error();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), *root);
    EXPECT_TRUE(made.filename().string().starts_with(render_rig::own_prefix()));
    EXPECT_TRUE(made.filename().string().ends_with("-page"));
    struct stat info{};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // The mask drops the file-type bits of `st_mode` and keeps the permissions: full access for
    // the owner, none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A nested folder, so a removal that handles only empty directories would fail the check after
    // the block.
    std::filesystem::create_directories(made / "profile" / "Default");
  }
  EXPECT_FALSE(std::filesystem::exists(made));

  // Whatever already has the next name (here a link someone planted) fails the job's folder.
  const auto taken = native_engine::jobs::next_temp_name("page");
  // A name is the prefix, a number and "-page"; `stoull` stops at the hyphen. Asking for a name
  // uses its number up, so if this one is 7 the link has to wait at 8. No other name may be taken
  // before `make` is called.
  const auto number = std::stoull(taken.substr(render_rig::own_prefix().size()));
  const auto next = *root / (render_rig::own_prefix() + std::to_string(number + 1) + "-page");
  // The link points at a directory that exists, so code that accepted an existing directory would
  // go on to work inside the target. Creating a directory over a link fails with "File exists"
  // instead.
  std::filesystem::create_directory_symlink("/tmp", next);
  auto refused = native_engine::jobs::TempDir::make("page");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the job's folder " + next.string() + " cannot be made: File exists");
  // Removes the link itself, not its target, and frees the name again.
  std::filesystem::remove(next);
  EXPECT_TRUE(std::filesystem::exists("/tmp")) << "nothing was removed through the link";
}

// ---- end to end: a page hands the job to the engine over its WebSocket ----

struct EngineRig {
  // Members are built in this order: the engine and the page both read the site's origin, and the
  // page also needs the engine's port. They are destroyed in reverse, so the site outlasts both.
  render_rig::Site site;
  render_rig::Tools tools;
  test_support::ServedEngine served{options_for(site)};
  test_support::Page page{served.port(), headers_for(site)};

  static test_support::EngineOptions options_for(const render_rig::Site& site) {
    test_support::EngineOptions options;
    // The same origin goes into the page's headers below. The two must agree for the engine to
    // take the page as one of its own.
    options.dev_origins = site.origin() + "\n";
    return options;
  }
  static test_support::PageHeaders headers_for(const render_rig::Site& site) {
    test_support::PageHeaders headers;
    headers.origin = site.origin();
    return headers;
  }
  // Sends the ticket and answers the `job` message that ends it.
  // `extra` is more of the ticket's members, each followed by a comma.
  std::optional<std::string> run(const std::string& id, const std::string& kind, const std::string& query,
                                 const std::string& extra = "") {
    // The site's answers are scripted before the ticket is sent, since the job may start posting
    // as soon as the engine has read it.
    site.accept_job(id);
    site.site.script("/~/" + id, {{200, R"({"itemPath":"/library/)" + id + R"("})"}});
    const auto at = site.origin() + "/~/" + id;
    // The ticket is pasted together without escaping, so the arguments must be plain text. `extra`
    // lands between `kind` and `renderUrl`, which is why it has to bring its own trailing comma.
    const std::string ticket = R"({"type":"runJob","job":{"id":")" + id + R"(","kind":")" + kind +
                               R"(",)" + extra + R"("renderUrl":")" + site.page(query) + R"(","uploadUrl":")" +
                               site.site.url("/store/" + id, "localhost") + R"(","progressUrl":")" + at +
                               R"(/progress","finishUrl":")" + at + R"(/finish","failUrl":")" + at + R"(/fail"}})";
    // The order matters: connect, read the engine's greeting, then send. A step that fails gives
    // nullopt, which the callers' comparison with the final message reports as a failure.
    if (!page.open() || !page.read_type("hello") || !page.send(ticket)) return std::nullopt;
    // Skips "accepted" messages and returns the first `job` message with another state. Nullopt
    // comes back if the read fails, so the loop does not spin on a lost connection.
    for (;;) {
      auto message = page.read_type("job");
      if (!message || !message->contains(R"("state":"accepted")")) return message;
    }
  }
  // Polls the engine's job list, since the row may get its link later than the page gets its final
  // message. Tests call this before they read the row.
  bool linked(const std::string& id) {
    return test_support::eventually([&] {
      for (const auto& row : served.shared().jobs.list())
        if (row.id == id && row.link) return true;
      return false;
    });
  }
};

// The page draws 100 pictures at 25 a second, 4 seconds of video, and the query asks for 6 seconds
// of sound.
TEST(RenderJob, AVideoWithAMixIsDeliveredAsMp4WithItsProgress) {
  EngineRig rig;
  const auto ended = rig.run("v", "render", "mode=frames&n=100&w=64&h=48&fps=25&audio=1&seconds=6");
  EXPECT_EQ(ended, R"({"type":"job","id":"v","state":"done","error":null})");
  ASSERT_TRUE(rig.linked("v"));
  const auto row = rig.served.shared().jobs.list().at(0);
  EXPECT_EQ(row.state, "done");
  EXPECT_EQ(row.title, "Rendering video");

  const auto stored = rig.site.site.requests_to("/store/v");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].header("Content-Type"), "video/mp4");
  // The probe reads a file, so the stored body is written out first. It is removed before the
  // assertions, which could otherwise leave it behind by ending the test.
  const auto video = render_rig::write_temp("v.mp4", stored[0].body);
  const auto streams = render_rig::probe(video);
  std::filesystem::remove(video);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("width"), "64");
  EXPECT_EQ(streams[0].at("height"), "48");
  EXPECT_EQ(streams[0].at("nb_read_frames"), "100");
  EXPECT_EQ(streams[1].at("codec_type"), "audio");

  // 2 at the start, then a post whenever the pictures moved it 2 points on, 92 before the upload.
  const auto posts = rig.site.bodies("/~/v/progress");
  // Guards the iterator range of four and the look at the last two posts below.
  ASSERT_GE(posts.size(), 6u);
  // The values fit 5 + 85 × pictures / 100, or 0.85 a picture. Picture 1 gives 5.85; picture 3
  // would give 7.55, only 1.7 further, so the next post is picture 4 with 8.4, then picture 7 with
  // 10.95.
  const std::vector<std::string> first(posts.begin(), posts.begin() + 4);
  // 5.85, 8.4 and 10.95 in 32-bit floating point, widened for the post.
  EXPECT_EQ(first, (std::vector<std::string>{R"({"progress":2})", R"({"progress":5.849999904632568})",
                                             R"({"progress":8.399999618530273})", R"({"progress":10.949999809265137})"}));
  // Picture 100 is in the same series of every third picture (1, 4, 7, ... 100), and 5 + 85 gives
  // 90.
  EXPECT_EQ(posts[posts.size() - 2], R"({"progress":90})");
  EXPECT_EQ(posts.back(), R"({"progress":92})");
  // At least 2 points between posts over a span of 85 allows 43 at most (85 / 2 = 42.5); the other
  // two are the opening 2 and the closing 92. A post for each picture would break this bound.
  EXPECT_LE(posts.size(), 2u + 43u);
  EXPECT_EQ(rig.site.bodies("/~/v/finish"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(render_rig::nothing_left_running());
  EXPECT_TRUE(render_rig::leftover_folders().empty());
}

TEST(PageMixJob, ThePagesSecondMixIsDelivered) {
  EngineRig rig;
  const auto ended = rig.run("m", "mix", "mode=mix&mixes=2");
  EXPECT_EQ(ended, R"({"type":"job","id":"m","state":"done","error":null})");
  ASSERT_TRUE(rig.linked("m"));
  EXPECT_EQ(rig.served.shared().jobs.list().at(0).state, "done");
  const auto stored = rig.site.site.requests_to("/store/m");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].header("Content-Type"), "audio/wav");
  // 24000 frames at 48000 a second are half a second: 44 + 96000 = 96044 bytes. The size is what
  // tells the two mixes apart.
  EXPECT_EQ(stored[0].body.size(), 44u + 24000u * 4) << "the half-second mix, not the first";
  // "audio", "progress" 50, the WAV: the progress between does not undo the announcement.
  EXPECT_EQ(rig.site.bodies("/~/m/progress"), (std::vector<std::string>{R"({"progress":2})", R"({"progress":47.5})"}));
  EXPECT_TRUE(render_rig::nothing_left_running());
  EXPECT_TRUE(render_rig::leftover_folders().empty());
}

}  // namespace

namespace {

// Takes the stems job through the whole path, so the upload targets are read from the ticket's
// JSON instead of being set in code as in the direct test.
TEST(PageStemsJob, APageHandsTheStemsJobToTheEngine) {
  EngineRig rig;
  std::string uploads;
  for (int i = 0; i < 2; ++i) {
    const auto lane = "lane-" + std::to_string(i);
    rig.site.site.script("/store/t/" + lane, {{200}});
    // Builds the array's elements, with a comma before each one but the first:
    // {"laneId":"lane-0","url":...},{"laneId":"lane-1","url":...}.
    uploads += std::string(i ? "," : "") + R"({"laneId":")" + lane + R"(","url":")" +
               rig.site.site.url("/store/t/" + lane, "localhost") + R"("})";
  }
  // The array closes with "]," because the ticket's next member follows directly after it.
  const auto ended = rig.run("t", "stems", "mode=stems&count=2", R"("stemUploads":[)" + uploads + "],");
  EXPECT_EQ(ended, R"({"type":"job","id":"t","state":"done","error":null})");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(rig.site.site.requests_to("/store/t/lane-" + std::to_string(i)).size(), 1u) << i;
  // One finish post with an empty object, although two files were uploaded.
  EXPECT_EQ(rig.site.bodies("/~/t/finish"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(render_rig::nothing_left_running());
  EXPECT_TRUE(render_rig::leftover_folders().empty());
}

}  // namespace
