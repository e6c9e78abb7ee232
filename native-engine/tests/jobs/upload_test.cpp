/*
 * Runs the reporter's upload against a scripted local site and checks what the site received, the
 * outcome text, the pauses asked for and the lines on the error output. The grant path goes start,
 * parts, then complete or abort; without a grant the whole file goes out in one PUT. GrantSite
 * supplies the ticket and settings, and its `grant` must script the start answer before an upload
 * that uses the grant. Each case builds a new GrantSite, so recorded requests and pauses start
 * empty.
 */
#include "jobs/upload.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "engine/engine.hpp"
#include "jobs/reporter.hpp"
#include "support/scoped_env.hpp"
#include "support/test_site.hpp"

namespace jobs = native_engine::jobs;
using test_support::SiteAnswer;
using test_support::SiteRequest;
using test_support::TestSite;

namespace {

// The site of one job: reporting under "/~/j1", the grant at "/~/grant", parts at "/part/{n}".
struct GrantSite {
  TestSite site;
  // Pauses the reporter asked for, in order; they are recorded and not waited for.
  std::vector<std::chrono::milliseconds> sleeps;

  // These paths answer 200 unless a case scripts them again. The start and part answers come from
  // `grant`, as they depend on the part size and the number of URLs.
  GrantSite() {
    for (const char* path : {"/~/j1/progress", "/~/grant/complete", "/~/grant/abort", "/store/main"})
      site.script(path, {{200}});
  }

  // The site grants `urls` parts of `part_size` bytes; every part is taken.
  void grant(std::uint64_t part_size, std::size_t urls) {
    std::string list;
    for (std::size_t n = 1; n <= urls; ++n) {
      // The second pair of parentheses makes a std::string first; without it two plain character
      // pointers would be added, which does not compile.
      list += (n > 1 ? "," : "") + ("\"" + site.url("/part/" + std::to_string(n)) + "\"");
      site.script("/part/" + std::to_string(n), {{200}});
    }
    // With 0 URLs the list stays empty and the answer holds `"partUrls":[]`, which is still a
    // complete answer.
    site.script("/~/grant/start", {{200, R"({"uploadId":"u1","partSize":)" + std::to_string(part_size) +
                                             R"(,"partUrls":[)" + list + "]}"}});
  }

  jobs::JobTicket ticket(std::optional<std::string> grant) const {
    jobs::JobTicket ticket;
    ticket.id = "j1";
    ticket.kind = "mix";
    ticket.upload_url = site.url("/store/main");
    // Passed on as given, so a test can tell an absent grant from an empty one.
    ticket.upload_grant_url = std::move(grant);
    ticket.progress_url = site.url("/~/j1/progress", "localhost");
    ticket.finish_url = site.url("/~/j1/finish", "localhost");
    ticket.fail_url = site.url("/~/j1/fail", "localhost");
    return ticket;
  }

  // The sleep callback holds `this`, so the GrantSite must stay in place and outlive each reporter
  // made with these settings.
  jobs::ReporterSettings settings() {
    jobs::ReporterSettings settings;
    settings.skips_certificates = [](std::string_view url) { return native_engine::engine::is_local_dev_url(url); };
    settings.sleep = [this](std::chrono::milliseconds pause) { sleeps.push_back(pause); };
    return settings;
  }

  // Uploads `content` through the grant, after a progress report of 37.5.
  jobs::Done upload(std::string_view content) {
    // The folder lives until the upload has returned, because the return expression is evaluated
    // before the locals are destroyed.
    test_support::TempFolder folder;
    jobs::HttpReporter reporter(ticket(site.url("/~/grant")), settings());
    // This report takes the first scripted answer of the progress path. A case that scripts {200},
    // {409} therefore gives the 409 to the report after part 1.
    EXPECT_EQ(reporter.progress(37.5f), false);
    return reporter.upload(folder.write("mix.wav", content), "audio/wav");
  }

  std::vector<std::string> bodies(std::string_view path) const {
    std::vector<std::string> found;
    for (const auto& request : site.requests_to(path)) found.push_back(request.body);
    return found;
  }
  // Collects over all part paths at once, so a test sees the order between parts, which `bodies`
  // for a single path cannot show.
  std::vector<std::string> part_bodies() const {
    std::vector<std::string> found;
    for (const auto& request : site.requests())
      if (request.path().starts_with("/part/")) found.push_back(request.target + "=" + request.body);
    return found;
  }
};

// Folds success and failure into one string, so a table needs a single outcome column.
std::string outcome_of(const jobs::Done& done) { return done ? "ok" : done.error(); }

std::vector<std::chrono::milliseconds> seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : values) out.emplace_back(std::chrono::seconds(v));
  return out;
}

}  // namespace

TEST(Store, SendsAWholeFileByOneStreamedPutWithoutAGrant) {
  for (const auto& grant : {std::optional<std::string>{}, std::optional<std::string>("")}) {
    GrantSite place;
    test_support::TempFolder folder;
    jobs::HttpReporter reporter(place.ticket(grant), place.settings());
    ASSERT_EQ(outcome_of(reporter.upload(folder.write("v.mp4", "0123456789"), "video/mp4")), "ok");
    const auto seen = place.site.requests();
    // Stops here on a wrong count, since the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u) << "an empty grant counts as none";
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/store/main");
    EXPECT_EQ(seen[0].header("Content-Type"), "video/mp4");
    // The length is declared up front and no transfer encoding is sent: the file is streamed, but
    // not in chunked form.
    EXPECT_EQ(seen[0].header("Content-Length"), "10");
    EXPECT_EQ(seen[0].header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(seen[0].body, "0123456789");
  }
}

TEST(UploadInParts, SendsEachSignedPartInOrderAndCompletes) {
  // `part_size` and `urls` are what the site answers. The URL list sets how many parts go out: 10
  // bytes by 4 with 3 URLs give 4, 4 and 2 bytes, while 8 bytes by 4 with 3 URLs give 4, 4 and 0.
  struct Case {
    std::string content;
    std::uint64_t part_size;
    std::size_t urls;
    std::vector<std::string> parts;  // "{target}={body}" in the order sent
  } cases[] = {
      {"0123456789", 4, 3, {"/part/1=0123", "/part/2=4567", "/part/3=89"}},
      {"01234567", 4, 2, {"/part/1=0123", "/part/2=4567"}},
      {"", 4, 0, {}},
      // More URLs than the size needs: the part that begins at the end goes empty.
      {"01234567", 4, 3, {"/part/1=0123", "/part/2=4567", "/part/3="}},
      // A part larger than the file holds only the file.
      {"0123456789", std::numeric_limits<std::uint64_t>::max(), 1, {"/part/1=0123456789"}},
  };
  for (const auto& c : cases) {
    GrantSite place;
    place.grant(c.part_size, c.urls);
    ASSERT_EQ(outcome_of(place.upload(c.content)), "ok") << c.content;
    // Bodies are compared as exact text, so the order of the JSON keys counts too. The list of one
    // also proves that start was called once.
    EXPECT_EQ(place.bodies("/~/grant/start"),
              std::vector<std::string>{R"({"contentType":"audio/wav","size":)" + std::to_string(c.content.size()) + "}"});
    EXPECT_EQ(place.part_bodies(), c.parts);
    EXPECT_EQ(place.bodies("/~/grant/complete"),
              std::vector<std::string>{R"({"partCount":)" + std::to_string(c.urls) + R"(,"uploadId":"u1"})"});
    EXPECT_TRUE(place.bodies("/~/grant/abort").empty());
    // After each part the site hears the progress that stood when the upload began.
    EXPECT_EQ(place.bodies("/~/j1/progress"),
              std::vector<std::string>(c.urls + 1, R"({"progress":37.5})"));
    EXPECT_TRUE(place.site.requests_to("/store/main").empty()) << "the signed URL is not used with a grant";
    for (const auto& request : place.site.requests())
      if (request.path().starts_with("/part/")) {
        // The content type is told to the site in the start request; the part requests carry none.
        EXPECT_EQ(request.header("Content-Type"), std::nullopt);
      }
  }
}

// An abort is expected when the upload fails between a readable start answer and the complete
// request. A refused complete, or a start that is refused or unreadable, expects none.
TEST(UploadInParts, AbortsOnceForEveryFailureAfterTheStart) {
  // Sizes that overflow 64 bits when multiplied. Two parts of max / 2 + 1 = 2^63 bytes make 2^64,
  // which wraps to 0, yet the expected error is about part 2 and not about too few parts.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::string content;
    std::uint64_t part_size;
    std::size_t urls;
    // Runs after `grant`, so it replaces the answers set there. The last answer of a script
    // repeats: a single {503} serves all five tries.
    std::function<void(TestSite&)> script;
    std::string outcome;
    // Counts requests, not distinct parts: four 503 answers and a 200 for one part make 5.
    std::size_t parts_sent;
    bool aborted;
    // The pause doubles from 1 to 8 seconds, so a part gets at most five tries. 408, 429, 503 and
    // a broken answer are tried again; 403 fails at once.
    std::vector<std::chrono::milliseconds> sleeps;
    // The exact error output. A line is written only when another try follows, so five failures
    // leave four lines.
    std::string logged;
  } cases[] = {
      {"too few signed", "0123456789", 4, 2, {}, "the site signed 2 parts for 10 bytes", 0, true, {}, ""},
      {"part size 0", "0123456789", 0, 3, {}, "the site signed 3 parts for 10 bytes", 0, true, {}, ""},
      {"empty, part size 0", "", 0, 0, {}, "the site signed 0 parts for 0 bytes", 0, true, {}, ""},
      {"a part past the end", "0123456789", 4, 4, {}, "the file ends before part 4 of 4", 3, true, {}, ""},
      {"a huge part size past the end", "0123456789", max / 2 + 1, 2, {}, "the file ends before part 2 of 2", 1,
       true, {}, ""},
      {"an offset beyond any file", "0123456789", max, 3, {}, "the file ends before part 2 of 3", 1, true, {}, ""},
      {"503 four times", "0123", 4, 1,
       [](TestSite& s) { s.script("/part/1", {{503}, {503}, {503}, {503}, {200}}); }, "ok", 5, false,
       seconds({1, 2, 4, 8}),
       "[jobs] part 1 of 1 failed (HTTP 503), trying again\n[jobs] part 1 of 1 failed (HTTP 503), trying again\n"
       "[jobs] part 1 of 1 failed (HTTP 503), trying again\n[jobs] part 1 of 1 failed (HTTP 503), trying again\n"},
      {"503 five times", "0123", 4, 1, [](TestSite& s) { s.script("/part/1", {{503}}); }, "part 1 of 1: HTTP 503", 5,
       true, seconds({1, 2, 4, 8}),
       "[jobs] part 1 of 1 failed (HTTP 503), trying again\n[jobs] part 1 of 1 failed (HTTP 503), trying again\n"
       "[jobs] part 1 of 1 failed (HTTP 503), trying again\n[jobs] part 1 of 1 failed (HTTP 503), trying again\n"},
      {"408, 429 and a broken answer", "0123", 4, 1,
       [](TestSite& s) { s.script("/part/1", {{408}, {429}, SiteAnswer::cut(200, "ok!", 1), {200}}); }, "ok", 4,
       false, seconds({1, 2, 4}),
       "[jobs] part 1 of 1 failed (HTTP 408), trying again\n[jobs] part 1 of 1 failed (HTTP 429), trying again\n"
       "[jobs] part 1 of 1 failed (transfer closed with 2 bytes remaining to read), trying again\n"},
      {"403", "0123", 4, 1, [](TestSite& s) { s.script("/part/1", {{403}}); }, "part 1 of 1: HTTP 403", 1, true, {},
       ""},
      {"progress gone between parts", "01234567", 4, 2,
       [](TestSite& s) { s.script("/~/j1/progress", {{200}, {409}}); }, "the site ended the job", 1, true, {}, ""},
      {"progress failing between parts", "01234567", 4, 2,
       [](TestSite& s) { s.script("/~/j1/progress", {{200}, {500}}); }, "ok", 2, false, {}, ""},
      {"complete fails", "0123", 4, 1, [](TestSite& s) { s.script("/~/grant/complete", {{500}}); }, "HTTP 500", 1,
       false, {}, ""},
      {"abort fails too", "0123456789", 4, 2, [](TestSite& s) { s.script("/~/grant/abort", {{500}}); },
       "the site signed 2 parts for 10 bytes", 0, true, {}, "[jobs] could not abandon upload u1: HTTP 500\n"},
      {"start refused", "0123", 4, 1, [](TestSite& s) { s.script("/~/grant/start", {{403}}); }, "HTTP 403", 0, false,
       {}, ""},
      {"start unreadable", "0123", 4, 1,
       [](TestSite& s) { s.script("/~/grant/start", {{200, R"({"uploadId":"u1","partSize":-4,"partUrls":[]})"}}); },
       "the site's answer to start: invalid value: integer `-4`, expected u64", 0, false, {}, ""},
      {"start incomplete", "0123", 4, 1,
       [](TestSite& s) { s.script("/~/grant/start", {{200, R"({"uploadId":"u1","partSize":4})"}}); },
       "the site's answer to start: missing field `partUrls`", 0, false, {}, ""},
  };
  for (const auto& c : cases) {
    GrantSite place;
    place.grant(c.part_size, c.urls);
    // Most rows that only vary sizes leave this empty, and calling an empty std::function throws.
    if (c.script) c.script(place.site);
    // The capture must begin before the upload and be collected before the next case, as
    // GoogleTest allows one capture of a stream at a time.
    testing::internal::CaptureStderr();
    const auto outcome = outcome_of(place.upload(c.content));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(place.part_bodies().size(), c.parts_sent) << c.name;
    // Comparing whole lists shows that abort is sent once and not repeated, even when the site
    // answers it with 500.
    EXPECT_EQ(place.bodies("/~/grant/abort"),
              c.aborted ? std::vector<std::string>{R"({"uploadId":"u1"})"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(place.sleeps, c.sleeps) << c.name;
  }
}

TEST(UploadInParts, AFileThatCannotBeMeasuredStartsNothing) {
  GrantSite place;
  place.grant(4, 1);
  // Built by hand because `GrantSite::upload` writes a real file and sends a progress report
  // first, which would leave a request on the site.
  jobs::HttpReporter reporter(place.ticket(place.site.url("/~/grant")), place.settings());
  // Only the start of the text is compared; position 0 means the system's message comes first.
  EXPECT_EQ(outcome_of(reporter.upload("/nonexistent/mix.wav", "audio/wav")).find("No such file"), 0u);
  // The start request has to state the size, so a file without one fails before anything is sent.
  EXPECT_TRUE(place.site.requests().empty());
}
