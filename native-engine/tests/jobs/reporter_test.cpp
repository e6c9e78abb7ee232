/*
 * Checks how a job's reporter talks to its site: the JSON it posts, how it judges the answers,
 * where it puts result files, and how it looks up the finished item's link. The tests lead a
 * ticket's URLs to a local site, script that site's answers by path before the call that needs
 * them, and then compare the returned value with the requests the site recorded. The same reporter
 * is also driven through the wrapper that mirrors a job into the board, and through the helpers
 * that end a job. Lookup tests replace the time functions, so that minutes of polling pass without
 * waiting.
 */
#include "jobs/reporter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/engine.hpp"
#include "support/scoped_env.hpp"
#include "support/test_site.hpp"

namespace jobs = native_engine::jobs;
using test_support::SiteAnswer;
using test_support::TestSite;

namespace {

// A ticket whose reporting URLs lie on the site under "/~/j1".
jobs::JobTicket ticket_on(const TestSite& site, std::string_view host = "localhost") {
  jobs::JobTicket ticket;
  ticket.id = "j1";
  ticket.kind = "mix";
  // Uploads get a path outside "/~/j1", so a test can count stored files and reports apart.
  ticket.upload_url = site.url("/store/main", host);
  ticket.progress_url = site.url("/~/j1/progress", host);
  ticket.finish_url = site.url("/~/j1/finish", host);
  ticket.fail_url = site.url("/~/j1/fail", host);
  return ticket;
}

// The question is put for a URL, not once for the reporter: one reporter can skip the check for
// its reports and still make it for storage, which the certificate test below relies on.
jobs::ReporterSettings engine_settings() {
  jobs::ReporterSettings settings;
  settings.skips_certificates = [](std::string_view url) { return native_engine::engine::is_local_dev_url(url); };
  return settings;
}

// A clock that only the lookup's own sleeps move.
struct StillClock {
  std::chrono::steady_clock::time_point now{};
  // The pauses in the order they were asked for, so a test can check their number as well as their
  // length.
  std::vector<std::chrono::milliseconds> sleeps;

  // Both callbacks hold `this`, so the clock has to stay in place and outlive the reporter; the
  // tests declare it first for that reason.
  jobs::ReporterSettings settings() {
    auto settings = engine_settings();
    settings.now = [this] { return now; };
    settings.sleep = [this](std::chrono::milliseconds pause) {
      sleeps.push_back(pause);
      // Moving `now` by the pause lets a lookup that watches the clock see time go by, though the
      // call returns at once.
      now += pause;
    };
    return settings;
  }
};

// The default text is no playable WAV file. The upload test compares the stored body with exactly
// these bytes, so the two must be changed together.
std::filesystem::path result_file(const test_support::TempFolder& folder, std::string_view content = "RIFF....WAVE") {
  return folder.write("mix.wav", content);
}

}  // namespace

// Makes the calls in a row on one reporter and then compares the whole record, so the order of the
// requests is checked along with their bodies.
TEST(HttpReporter, PostsTheSitesBodiesAsCompactJson) {
  TestSite site;
  for (const char* path : {"/~/j1/progress", "/~/j1/finish", "/~/j1/fail"}) site.script(path, {{200, ""}});
  jobs::HttpReporter reporter(ticket_on(site), engine_settings());

  // Comparing with false demands an answer that came and did not say "gone"; a failed request
  // holds an error and would not be equal.
  EXPECT_EQ(reporter.progress(12.3f), false);
  EXPECT_FLOAT_EQ(reporter.last_progress(), 12.3f);
  EXPECT_EQ(reporter.progress(37.5f), false);
  EXPECT_EQ(reporter.progress(std::numeric_limits<float>::quiet_NaN()), false);
  EXPECT_EQ(reporter.finish(), false);
  EXPECT_EQ(reporter.finish_separation(183.25), false);
  EXPECT_EQ(reporter.finish_separation(0.1), false);
  reporter.fail("the mix could not be \"written\"");
  reporter.note("never sent");

  const auto seen = site.requests();
  // The percent is a float widened to double before it is written: 12.3f becomes
  // 12.300000190734863, while 37.5 is exact in binary and stays short. The duration is a double
  // all the way, so 0.1 stays 0.1. JSON has no NaN, hence null.
  const std::pair<std::string, std::string> expected[] = {
      {"/~/j1/progress", R"({"progress":12.300000190734863})"},
      {"/~/j1/progress", R"({"progress":37.5})"},
      {"/~/j1/progress", R"({"progress":null})"},
      {"/~/j1/finish", "{}"},
      {"/~/j1/finish", R"({"durationSeconds":183.25})"},
      {"/~/j1/finish", R"({"durationSeconds":0.1})"},
      {"/~/j1/fail", R"({"error":"the mix could not be \"written\""})"},
  };
  // Stops here on a wrong count, since the loop indexes `expected` by the requests seen. The count
  // of seven also proves that the note sent nothing.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, expected[i].first);
    EXPECT_EQ(seen[i].body, expected[i].second);
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[i].header("User-Agent"), "Orvalune/0.1.0");
  }
}

TEST(HttpReporter, JudgesTheSitesAnswers) {
  TestSite site;
  // Statuses from 200 to 299 keep the job going, 404 and 409 say that the site no longer wants it,
  // and the others tried here are failures named by their status. A redirect is among them: 302
  // comes back as "HTTP 302" and is not followed.
  struct Case {
    SiteAnswer answer;
    std::string outcome;  // "gone", "not gone" or the failure text
  } cases[] = {
      {{200}, "not gone"}, {{201}, "not gone"}, {{299}, "not gone"}, {{404}, "gone"},
      {{409}, "gone"},     {{500}, "HTTP 500"}, {{302}, "HTTP 302"}, {{300}, "HTTP 300"},
      {{400}, "HTTP 400"}, {SiteAnswer::dropped(), "Empty reply from server"},
  };
  // One reporter goes through all cases, so a "gone" or a failure must not colour the next
  // verdict: 409 is judged afresh after 404, and 500 after 409.
  jobs::HttpReporter reporter(ticket_on(site), engine_settings());
  for (const auto& c : cases) {
    site.script("/~/j1/progress", {c.answer});
    const auto answer = reporter.progress(50);
    // Folds the two levels of the result into one text: no value means the request failed, and the
    // value itself tells whether the job is gone.
    const auto outcome = answer ? (*answer ? "gone" : "not gone") : answer.error();
    EXPECT_EQ(outcome, c.outcome) << c.answer.status;
  }

  // No server at all: the client's own text.
  auto ticket = ticket_on(site);
  {
    // This site ends with the block, so the URL kept from it names a port where nobody listens any
    // more.
    TestSite gone;
    ticket.progress_url = gone.url("/~/j1/progress");
  }
  jobs::HttpReporter lost(ticket, engine_settings());
  const auto unanswered = lost.progress(1);
  ASSERT_FALSE(unanswered);
  EXPECT_NE(unanswered.error().find("Couldn't connect"), std::string::npos) << unanswered.error();
}

// The report of a failure returns nothing to its caller, so stderr is the one place to see that it
// went wrong. A 404 stays silent like a success: a site that has dropped the job needs no failure
// report.
TEST(HttpReporter, AFailedFailureReportIsLoggedAndNothingElse) {
  TestSite site;
  jobs::HttpReporter reporter(ticket_on(site), engine_settings());
  const std::pair<SiteAnswer, std::string> cases[] = {
      {{500}, "[jobs] could not report the failure of j1: HTTP 500\n"},
      {{404}, ""},
      {{204}, ""},
  };
  for (const auto& [answer, logged] : cases) {
    site.script("/~/j1/fail", {answer});
    // The capture is opened and taken within one round, because googletest allows a single stderr
    // capture at a time.
    testing::internal::CaptureStderr();
    reporter.fail("no model");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), logged) << answer.status;
  }
}

TEST(HttpReporter, UploadsEachResultToTheTicketsPlaceForIt) {
  test_support::TempFolder folder;
  const auto file = result_file(folder);
  TestSite site;
  auto ticket = ticket_on(site);
  // Stems and their upload URLs pair up by position: vocals takes the first and bass the second.
  // Drums is third in a list with two URLs, so its upload must fail by name, as it does for piano,
  // which the ticket does not list.
  ticket.stems = {"vocals", "bass", "drums"};
  ticket.stem_upload_urls = {site.url("/store/vocals"), site.url("/store/bass")};
  ticket.stem_upload_grant_urls = {""};
  // The first entry of a lane wins: a file for "lane-a" goes to "/store/a1", and "/store/a2" is
  // left without a scripted answer.
  ticket.stem_uploads = {{"lane-a", site.url("/store/a1"), std::nullopt},
                         {"lane-a", site.url("/store/a2"), std::nullopt},
                         {"lane-b", site.url("/store/b"), site.url("/~/grant")}};
  for (const char* path : {"/store/main", "/store/vocals", "/store/bass", "/store/a1"}) site.script(path, {{200}});
  jobs::HttpReporter reporter(ticket, engine_settings());

  struct Case {
    std::function<jobs::Done()> upload;
    std::string outcome;      // "ok" or the failure text
    std::string target;       // where the file went, when it went
    std::string content_type;
  } cases[] = {
      {[&] { return reporter.upload(file, "audio/wav"); }, "ok", "/store/main", "audio/wav"},
      {[&] { return reporter.upload_separated("vocals", file); }, "ok", "/store/vocals", "audio/flac"},
      {[&] { return reporter.upload_separated("bass", file); }, "ok", "/store/bass", "audio/flac"},
      {[&] { return reporter.upload_separated("drums", file); }, "no upload for the drums stem", "", ""},
      {[&] { return reporter.upload_separated("piano", file); }, "no upload for the piano stem", "", ""},
      {[&] { return reporter.upload_stem("lane-a", file); }, "ok", "/store/a1", "audio/wav"},
      {[&] { return reporter.upload_stem("lane-z", file); }, "no upload for lane lane-z", "", ""},
      {[&] { return reporter.upload(folder.path() / "gone.wav", "audio/wav"); }, "No such file or directory", "", ""},
  };
  for (const auto& c : cases) {
    // The record grows over all cases, so the count before the call shows whether this case added
    // exactly one request or, for a place or file that is missing, none.
    const auto before = site.requests().size();
    const auto done = c.upload();
    EXPECT_EQ(done ? "ok" : done.error(), c.outcome) << c.target;
    const auto seen = site.requests();
    ASSERT_EQ(seen.size(), before + (c.target.empty() ? 0 : 1)) << c.outcome;
    // Without a request of its own, the last one on record would belong to an earlier case.
    if (c.target.empty()) continue;
    EXPECT_EQ(seen.back().method, "PUT");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().header("Content-Type"), c.content_type);
    EXPECT_EQ(seen.back().body, "RIFF....WAVE");
  }

  site.script("/store/main", {{403}});
  EXPECT_EQ(reporter.upload(file, "video/mp4").error(), "HTTP 403");
}

TEST(Tracked, MirrorsProgressNotesAndTheMainUploadIntoTheBoard) {
  test_support::TempFolder folder;
  TestSite site;
  site.script("/~/j1/progress", {{200}});
  site.script("/store/main", {{200}});
  const auto ticket = ticket_on(site);
  jobs::JobBoard board;
  // The job needs its row on the board before the wrapper reports on it; the checks below read
  // that row as the first of the list.
  board.start(ticket);
  jobs::HttpReporter reporter(ticket, engine_settings());
  jobs::Tracked tracked(reporter, board, ticket.id);

  // The two sides differ on purpose: the board's row is clamped to 100, while the reporter passes
  // 140 on as it came.
  EXPECT_EQ(tracked.progress(140), false);
  EXPECT_EQ(board.list()[0].progress, 100);
  EXPECT_FLOAT_EQ(reporter.last_progress(), 140) << "the site hears the percent unclamped";
  tracked.note("Rendering the mix");
  EXPECT_EQ(board.list()[0].summary, "Rendering the mix");
  EXPECT_EQ(site.requests().size(), 1u) << "notes never reach the site";
  ASSERT_TRUE(tracked.upload(result_file(folder), "audio/wav"));
  EXPECT_EQ(board.list()[0].summary, "Uploading");
  // The ticket has no lanes, so the reporter's own error comes back through the wrapper, and the
  // row keeps the summary that the main upload set.
  EXPECT_EQ(tracked.upload_stem("none", result_file(folder)).error(), "no upload for lane none");
  EXPECT_EQ(board.list()[0].summary, "Uploading");
}

// The upload comes first and the finish only after it succeeds. A failure of either is reported to
// the site with a text that names the step, while a 404 or 409 to the finish stops the job without
// a failure report.
TEST(Deliver, EndsTheJobByTheUploadAndTheFinish) {
  test_support::TempFolder folder;
  const auto file = result_file(folder);
  struct Case {
    unsigned store;
    unsigned finish;
    std::string outcome;  // "done", "stopped" or the failure text
  } cases[] = {
      {200, 200, "done"},
      {200, 404, "stopped"},
      {200, 409, "stopped"},
      {200, 500, "the site did not take the file (HTTP 500)"},
      {403, 200, "storage did not take the file (HTTP 403)"},
  };
  for (const auto& c : cases) {
    TestSite site;
    site.script("/store/main", {{c.store}});
    site.script("/~/j1/finish", {{c.finish}});
    site.script("/~/j1/fail", {{200}});
    jobs::HttpReporter reporter(ticket_on(site), engine_settings());
    const auto outcome = jobs::deliver(reporter, file, "audio/wav");
    // The last branch takes for granted that the outcome is a failure; for another kind std::get
    // throws and the test fails.
    std::string said = std::holds_alternative<jobs::JobOutcome::Done>(outcome.kind)      ? "done"
                       : std::holds_alternative<jobs::JobOutcome::Stopped>(outcome.kind) ? "stopped"
                                                                                         : std::get<jobs::JobOutcome::Failed>(outcome.kind).text;
    EXPECT_EQ(said, c.outcome);
    const auto failures = site.requests_to("/~/j1/fail");
    const bool failed = said != "done" && said != "stopped";
    ASSERT_EQ(failures.size(), failed ? 1u : 0u) << c.outcome;
    if (failed) {
      // The text is put between the quotes unescaped, which works only while the texts of the
      // table hold no quote or backslash.
      EXPECT_EQ(failures[0].body, R"({"error":")" + c.outcome + R"("})");
    }
    // With storage answering 403 the site must not hear of a finish, or it would count on a file
    // that was never stored.
    EXPECT_EQ(site.requests_to("/~/j1/finish").size(), c.store == 200 ? 1u : 0u);
  }

  TestSite site;
  site.script("/~/j1/fail", {{200}});
  jobs::HttpReporter reporter(ticket_on(site), engine_settings());
  // Called directly, the helper posts the reason as given and returns the same text, without the
  // prefix that a delivery adds.
  const auto outcome = jobs::failed(reporter, "no model");
  EXPECT_EQ(std::get<jobs::JobOutcome::Failed>(outcome.kind).text, "no model");
  EXPECT_EQ(site.requests_to("/~/j1/fail").at(0).body, R"({"error":"no model"})");
}

TEST(HttpReporter, LooksUpTheResultUntilTheSiteNamesIt) {
  TestSite site;
  const std::string prefix = site.origin("localhost");
  // Three answers that name no usable item, each of which must lead to another try: an error
  // status, a path that is a number, and JSON that is no object. The fourth has the path as a
  // string and ends the lookup.
  site.script("/~/songs/j1", {{500, "not yet"}, {200, R"({"itemPath": 5})"}, {200, "[]"},
                              {200, R"({"itemPath": "/library/q", "downloadUrl": "http://files.example/q.wav"})"}});
  auto ticket = ticket_on(site);
  // The lookup address is the progress URL without its "/progress" ending, so this one makes the
  // reporter ask "/~/songs/j1".
  ticket.progress_url = prefix + "/~/songs/j1/progress";
  StillClock clock;
  jobs::HttpReporter reporter(ticket, clock.settings());
  const auto found = reporter.wait_for_link();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->link, prefix + "/library/q");
  // The download is plain HTTP on another host, so it is dropped, but the link is still returned.
  EXPECT_EQ(found->download, std::nullopt);
  const auto asked = site.requests_to("/~/songs/j1");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].method, "GET");
  // Four requests with three pauses of two seconds: no pause is spent once the link is known.
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(2)));
}

TEST(HttpReporter, KeepsOnlyADownloadOnHttpsOrOnThisMachine) {
  struct Case {
    std::string download;
    bool kept;
  } cases[] = {
      {"https://files.example/q.wav", true},
      {"http://localhost", true},
      {"http://localhost:8080/q.wav", true},
      {"http://localhost/q.wav", true},
      {"http://localhost?x", true},
      {"http://localhost#x", true},
      {"http://localhost.example.net/q.wav", false},
      {"http://localhost@files.example/q.wav", false},
      {"http://files.example/q.wav", false},
      {"ftp://files.example/q.wav", false},
  };
  TestSite site;
  for (const auto& c : cases) {
    site.script("/~/j1", {{200, R"({"itemPath":"/q","downloadUrl":")" + c.download + R"("})"}});
    StillClock clock;
    jobs::HttpReporter reporter(ticket_on(site), clock.settings());
    const auto found = reporter.wait_for_link();
    ASSERT_TRUE(found) << c.download;
    EXPECT_EQ(found->download, c.kept ? std::optional(c.download) : std::nullopt) << c.download;
  }
}

TEST(HttpReporter, GivesUpTheLookupWithoutALink) {
  TestSite site;
  // Three ways to end without a link. A path that does not begin with a slash is final after one
  // request; a progress URL without "/~/" or without the exact "/progress" ending is never asked;
  // an answer without a path, or a dropped connection, is tried again up to 90 requests, about
  // three minutes at two seconds each.
  struct Case {
    std::string progress_path;
    std::vector<SiteAnswer> answers;
    std::size_t requests;
  } cases[] = {
      {"/~/j1/progress", {{200, R"({"itemPath":"library/q"})"}}, 1},
      {"/~/j1/progress", {{200, R"({"itemPath":""})"}}, 1},
      {"/jobs/j1/progress", {{200, R"({"itemPath":"/q"})"}}, 0},
      {"/~/j1/progres", {{200, R"({"itemPath":"/q"})"}}, 0},
      {"/~/j1/progress", {{200, R"({"downloadUrl":"https://files.example/q"})"}}, 90},
      {"/~/j1/progress", {SiteAnswer::dropped()}, 90},
  };
  for (const auto& c : cases) {
    TestSite fresh;
    // The paths that must not be asked are scripted too, so a wrong request would get a usable
    // answer and show up in the result and in the count.
    fresh.script("/~/j1", c.answers);
    fresh.script("/jobs/j1", c.answers);
    fresh.script("/~/j1/progres", c.answers);
    auto ticket = ticket_on(fresh);
    ticket.progress_url = fresh.url(c.progress_path, "localhost");
    StillClock clock;
    jobs::HttpReporter reporter(ticket, clock.settings());
    EXPECT_FALSE(reporter.wait_for_link()) << c.progress_path;
    EXPECT_EQ(fresh.requests().size(), c.requests) << c.progress_path << " " << c.answers[0].body;
  }
}

TEST(HttpReporter, SkipsTheCertificateCheckOnlyForLocalDevelopmentUrls) {
  test_support::TempFolder folder;
  TestSite site(TestSite::Scheme::https);
  TestSite storage(TestSite::Scheme::https, "127.0.0.2");  // stands for remote storage
  site.script("/~/j1/progress", {{200}});
  site.script("/~/j1/fail", {{200}});
  storage.script("/store/main", {{200}});
  auto ticket = ticket_on(site);
  ticket.upload_url = storage.url("/store/main");
  jobs::HttpReporter reporter(ticket, engine_settings());

  EXPECT_EQ(reporter.progress(10), false) << "the local site's own certificate is not checked";
  const auto stored = reporter.upload(result_file(folder), "audio/wav");
  ASSERT_FALSE(stored) << "the storage's self-signed certificate is refused";
  EXPECT_NE(stored.error().find("certificate"), std::string::npos) << stored.error();
  // The certificate is refused during the TLS handshake, before the PUT is sent, so the file's
  // bytes never reach the storage.
  EXPECT_TRUE(storage.requests().empty());
}

// The site's answers to progress, finish and upload are judged by their status alone: a host that
// answers with an endless body is let go after a few kilobytes, and the job goes on; one that
// drips its answer fails the request within the agent's time-out, with the client's text.
TEST(HttpReporter, ReadsNoMoreOfAnAnswerThanItsStatus) {
  test_support::TempFolder folder;
  const auto file = result_file(folder);
  TestSite site;
  // 512 MiB for each answer. The check below allows an eighth of that, 64 MiB, for the three
  // requests together, which leaves ample room for what the site had already pushed into socket
  // buffers when the client let go.
  const std::uint64_t endless = std::uint64_t{512} << 20;
  for (const char* path : {"/~/j1/progress", "/~/j1/finish", "/store/main"})
    site.script(path, {SiteAnswer::generated(endless)});
  auto settings = engine_settings();
  settings.agent.request_timeout = std::chrono::milliseconds(1500);
  jobs::HttpReporter reporter(ticket_on(site), settings);

  EXPECT_EQ(reporter.progress(10), false);
  const auto uploaded = reporter.upload(file, "audio/wav");
  EXPECT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(reporter.finish(), false);
  EXPECT_LT(site.generated_bytes_sent(), endless / 8) << "bytes sent: " << site.generated_bytes_sent();

  // A piece every 50 ms keeps the connection busy, so a limit on silence would not end it; the 1.5
  // s limit on the whole request does, after some 30 pieces.
  site.script("/~/j1/progress", {SiteAnswer::dripped(std::chrono::milliseconds(50))});
  const auto dripped = reporter.progress(20);
  ASSERT_FALSE(dripped);
  EXPECT_NE(dripped.error().find("Operation timed out"), std::string::npos) << dripped.error();
}
