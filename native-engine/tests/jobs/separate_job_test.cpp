// The separation job with the scripted stand-in as its tool, against a site on HTTPS that takes
// the reports and uploads and serves the song; the assets come from the environment.
#include "jobs/separate.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "downloads/download_agent.hpp"
#include "engine/engine.hpp"
#include "separation_rig.hpp"
#include "support/test_site.hpp"
#include "wire/writer.hpp"

namespace jobs = native_engine::jobs;
namespace separate = native_engine::separate;
using separation_test::FakeTool;
using test_support::ScopedEnv;
using test_support::SiteAnswer;
using test_support::TestSite;

namespace {

// A stand-in that writes the vocals and drums and says so, with a song of 3.5 s.
const std::string delivering_tool =
    "job\nfile vocals.flac VOCALS\nfile drums.flac DRUMS\n"
    R"(say {"phase":"done","seconds":3.5,"stems":{"drums":"$OUT/drums.flac","vocals":"$OUT/vocals.flac"}})";

struct SeparationSite {
  TestSite site{TestSite::Scheme::https};
  test_support::TempUserFolders folders;
  ScopedEnv origins{"ORVALUNE_ENGINE_ORIGINS", std::nullopt};
  ScopedEnv tool{"ORVALUNE_ML_BIN", FakeTool::program().string()};
  ScopedEnv models{"ORVALUNE_ML_MODELS", ""};
  ScopedEnv runtime{"ORVALUNE_ML_RUNTIME", ""};

  SeparationSite() {
    folders.write_preference("dev-origins", site.origin("localhost") + "\n");
    for (const char* path : {"/~/s1/progress", "/~/s1/finish", "/~/s1/fail", "/store/vocals", "/store/drums"})
      site.script(path, {{200}});
    for (const char* song : {"/songs/Song.MP3", "/songs/Song.m-4a"}) site.script(song, {{200, "ID3 the song"}});
  }

  jobs::JobTicket ticket(std::vector<std::string> stems, std::optional<std::string> source) const {
    jobs::JobTicket ticket;
    ticket.id = "s1";
    ticket.kind = "separate";
    ticket.model = "htdemucs";
    ticket.source_url = std::move(source);
    ticket.stems = std::move(stems);
    ticket.stem_upload_urls = {site.url("/store/vocals"), site.url("/store/drums")};
    ticket.upload_url = site.url("/store/main");
    ticket.progress_url = site.url("/~/s1/progress", "localhost");
    ticket.finish_url = site.url("/~/s1/finish", "localhost");
    ticket.fail_url = site.url("/~/s1/fail", "localhost");
    return ticket;
  }
  std::string song(std::string_view rest = "/songs/Song.MP3?x") const { return site.url(rest, "localhost"); }

  // Runs the job through the site's own reporter: "done", "stopped" or the failure text.
  std::string run(const jobs::JobTicket& ticket) const {
    jobs::ReporterSettings settings;
    settings.skips_certificates = [](std::string_view url) { return native_engine::engine::is_local_dev_url(url); };
    jobs::HttpReporter reporter(ticket, settings);
    separate::DownloadSettings downloads;
    downloads.trust.authorities = site.certificate_pem();
    const auto outcome = separate::run_separate(reporter, ticket, [] { return false; }, downloads);
    EXPECT_EQ(separation_test::children_named("fake-separation-tool"), 0) << "no tool is left";
    EXPECT_TRUE(separation_test::job_leftovers().empty()) << "the song and the stems folder are gone";
    if (std::holds_alternative<jobs::JobOutcome::Done>(outcome.kind)) return "done";
    if (std::holds_alternative<jobs::JobOutcome::Stopped>(outcome.kind)) return "stopped";
    return std::get<jobs::JobOutcome::Failed>(outcome.kind).text;
  }

  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> found;
    for (const auto& request : site.requests_to(path)) found.push_back(request.body);
    return found;
  }
};

}  // namespace

TEST(RunSeparate, DownloadsTheSongRunsTheToolUploadsTheNamedStemsAndPostsTheLength) {
  SeparationSite rig;
  FakeTool tool(delivering_tool);
  EXPECT_EQ(rig.run(rig.ticket({"vocals", "drums"}, rig.song())), "done");

  const auto lines = tool.input_lines();
  ASSERT_EQ(lines.size(), 1u) << "the job line alone: the transport never played";
  const auto& line = lines[0];
  EXPECT_TRUE(line.starts_with(R"({"accelerator":"cpu","input":")")) << line;
  EXPECT_TRUE(line.find(R"(-source.MP3","model":"htdemucs","modelsDir":"","outputDir":")") != std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(R"(-stems","runtime":"","stems":["vocals","drums"]})")) << line;

  const auto song = rig.site.requests_to("/songs/Song.MP3");
  ASSERT_EQ(song.size(), 1u);
  EXPECT_EQ(song[0].target, "/songs/Song.MP3?x");
  for (const auto& [path, body] : {std::pair{"/store/vocals", "VOCALS"}, std::pair{"/store/drums", "DRUMS"}}) {
    const auto stored = rig.site.requests_to(path);
    ASSERT_EQ(stored.size(), 1u) << path;
    EXPECT_EQ(stored[0].method, "PUT");
    EXPECT_EQ(stored[0].header("Content-Type"), "audio/flac");
    EXPECT_EQ(stored[0].body, body);
  }
  EXPECT_EQ(rig.bodies("/~/s1/finish"), std::vector<std::string>{R"({"durationSeconds":3.5})"});
  // 1 at the start, 9 for the audio, 90 and 94.5 for the two uploads; a tool silent for 30 s would
  // have had its 9 posted again in between.
  auto posts = rig.bodies("/~/s1/progress");
  ASSERT_GE(posts.size(), 4u);
  EXPECT_EQ(posts[0], R"({"progress":1})");
  for (std::size_t i = 1; i + 2 < posts.size(); ++i) EXPECT_EQ(posts[i], R"({"progress":9})") << i;
  EXPECT_EQ(posts[posts.size() - 2], R"({"progress":90})");
  EXPECT_EQ(posts.back(), R"({"progress":94.5})");
  EXPECT_TRUE(rig.site.requests_to("/~/s1/fail").empty());
}

TEST(RunSeparate, EndsAsTheTicketTheSongTheToolAndTheSiteSay) {
  const struct {
    std::string name;
    std::vector<std::string> stems;
    std::optional<std::string> source;  // a path on the site, or a whole URL ("{port}": the site's)
    std::string script;
    std::vector<SiteAnswer> progress, finish;
    std::string ending;
    std::vector<std::string> uploaded;  // the stores that got a PUT
    bool finished;
  } cases[] = {
      {"no stems named: nothing uploaded, still finished", {}, "/songs/Song.m-4a", delivering_tool, {{200}}, {{200}},
       "done", {}, true},
      {"an upper-case host", {"vocals"}, "UPPER", delivering_tool, {{200}}, {{200}}, "done", {"/store/vocals"}, true},
      {"the finish answered gone", {"vocals"}, "/songs/Song.MP3", delivering_tool, {{200}}, {{404}}, "stopped",
       {"/store/vocals"}, true},
      {"a stem the tool did not make", {"vocals", "bass"}, "/songs/Song.MP3", delivering_tool, {{200}}, {{200}},
       "the separation gave no bass stem", {"/store/vocals"}, false},
      {"the tool's own error", {"vocals"}, "/songs/Song.MP3", "job\nsay {\"error\":\"htdemucs gives no guitar stem\"}\nexit 1",
       {{200}}, {{200}}, "htdemucs gives no guitar stem", {}, false},
      {"gone at the first post", {"vocals"}, "/songs/Song.MP3", delivering_tool, {{409}}, {{200}}, "stopped", {}, false},
      {"gone at the audio's post", {"vocals"}, "/songs/Song.MP3", "job\nwait cancel\nexit 2", {{200}, {409}}, {{200}},
       "stopped", {}, false},
      {"no audio named", {"vocals"}, std::nullopt, delivering_tool, {{200}}, {{200}}, "the job names no audio", {}, false},
      {"the song is missing", {"vocals"}, "/songs/missing.wav", delivering_tool, {{200}}, {{200}},
       "the audio could not be downloaded: ", {}, false},
      {"plain http", {"vocals"}, "http://localhost:{port}/songs/Song.MP3", delivering_tool, {{200}}, {{200}},
       "the audio is not on a Orvalune host", {}, false},
      {"user information", {"vocals"}, "https://me@localhost:{port}/songs/Song.MP3", delivering_tool, {{200}},
       {{200}}, "the audio is not on a Orvalune host", {}, false},
      {"a foreign host", {"vocals"}, "https://evil.test/songs/Song.MP3", delivering_tool, {{200}}, {{200}},
       "the audio is not on a Orvalune host", {}, false},
  };
  for (const auto& c : cases) {
    SeparationSite rig;
    FakeTool tool(c.script);
    rig.site.script("/~/s1/progress", c.progress);
    rig.site.script("/~/s1/finish", c.finish);
    std::optional<std::string> source;
    if (c.source == "UPPER") source = rig.site.url("/songs/Song.MP3", "LOCALHOST");
    else if (c.source && c.source->find("://") != std::string::npos) {
      source = *c.source;
      if (const auto at = source->find("{port}"); at != std::string::npos)
        source->replace(at, 6, std::to_string(rig.site.port()));
    }
    else if (c.source) source = rig.song(*c.source);
    const auto ending = rig.run(rig.ticket(c.stems, source));
    if (c.ending.ends_with(": ")) EXPECT_TRUE(ending.starts_with(c.ending)) << c.name << ": " << ending;
    else EXPECT_EQ(ending, c.ending) << c.name;

    for (const char* store : {"/store/vocals", "/store/drums"}) {
      const bool expected = std::find(c.uploaded.begin(), c.uploaded.end(), store) != c.uploaded.end();
      EXPECT_EQ(rig.site.requests_to(store).size(), expected ? 1u : 0u) << c.name << ": " << store;
    }
    EXPECT_EQ(rig.site.requests_to("/~/s1/finish").size(), c.finished ? 1u : 0u) << c.name;
    const bool failed = ending != "done" && ending != "stopped";
    const auto fails = rig.bodies("/~/s1/fail");
    ASSERT_EQ(fails.size(), failed ? 1u : 0u) << c.name;
    if (failed) {
      EXPECT_EQ(fails[0], R"({"error":)" + native_engine::wire::quoted(ending) + "}") << c.name;
    }
    if (c.name.starts_with("no stems")) {
      ASSERT_FALSE(tool.input_lines().empty());
      EXPECT_TRUE(tool.input_lines()[0].find(R"(-source.audio")") != std::string::npos) << tool.input_lines()[0];
      EXPECT_TRUE(tool.input_lines()[0].ends_with(R"("stems":[]})"));
    }
    if (c.name == "gone at the audio's post") {
      EXPECT_EQ(tool.input_lines().back(), "cancel");
    }
  }
}
