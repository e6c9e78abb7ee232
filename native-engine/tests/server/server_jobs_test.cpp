// Job dispatch over a real WebSocket: the sender's own answer, the board, the failure that the
// site hears, and the `job` message that every page hears when an admitted job ends.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "base/paths.hpp"
#include "support/alloc_guard.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"
#include "support/test_site.hpp"

namespace {

using test_support::eventually;
using test_support::Page;
using test_support::ServedEngine;

std::string ticket(const std::string& id, const std::string& kind, const std::string& site) {
  return R"({"type":"runJob","job":{"id":")" + id + R"(","kind":")" + kind + R"(","uploadUrl":"https://store/u",)"
         R"("progressUrl":")" + site + R"(/p","finishUrl":")" + site + R"(/f","failUrl":")" + site + R"(/x"}})";
}

// A text as a JSON string.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TEST(RunJob, AdmittedTicketsEndOnTheBoardAndEveryPageHearsTheEnd) {
  test_support::TestSite site;
  site.script("/x", {{200}});
  site.script("/p", {{200}});  // the page jobs' first progress, before they look for their render page
  const auto origin = site.origin("localhost");
  test_support::EngineOptions options;
  options.dev_origins = origin + "\n";
  ServedEngine served(options);
  auto& shared = served.shared();
  test_support::PageHeaders headers;
  headers.origin = origin;
  Page sender(served.port(), headers), other(served.port(), headers);
  ASSERT_TRUE(sender.open() && other.open());
  ASSERT_TRUE(sender.read_type("hello") && other.read_type("hello"));

  // Refused tickets are answered to the sender alone and never reach the board.
  ASSERT_TRUE(sender.send(ticket("odd", "karaoke", origin)));
  EXPECT_EQ(sender.read_type("job"),
            R"({"type":"job","id":"odd","state":"failed","error":"This Orvalune app cannot do \"karaoke\" jobs yet."})");
  ASSERT_TRUE(sender.send(ticket("far", "mix", "https://elsewhere.test")));
  EXPECT_EQ(sender.read_type("job"), R"({"type":"job","id":"far","state":"failed","error":"The job reports to another site than the page."})");

  testing::internal::CaptureStderr();
  // The mix (tests below) and the separation (tests of the jobs) have runners of their own; the
  // page jobs fail without their render page (their own tests run them with one).
  const std::map<std::string, std::string> kinds = {
      {"stems", "the job has no render page"},
      {"render", "the job has no render page"},
  };
  const auto failed_message = [](const std::string& kind, const std::string& error) {
    return R"({"type":"job","id":"j-)" + kind + R"(","state":"failed","error":)" + json_text(error) + "}";
  };
  for (const auto& [kind, error] : kinds) ASSERT_TRUE(sender.send(ticket("j-" + kind, kind, origin)));
  // The sender hears each acceptance, and both pages hear each end through a later publish tick;
  // a quick job can end before the next ticket is accepted, so only the sets are fixed.
  for (Page* page : {&sender, &other}) {
    const std::size_t expected = page == &sender ? 2 * kinds.size() : kinds.size();
    std::set<std::string> heard;
    while (heard.size() < expected) {
      auto message = page->read_type("job");
      ASSERT_TRUE(message);
      heard.insert(*message);
    }
    for (const auto& [kind, error] : kinds) {
      EXPECT_TRUE(heard.count(failed_message(kind, error))) << kind;
      if (page == &sender) {
        EXPECT_TRUE(heard.count(R"({"type":"job","id":"j-)" + kind + R"(","state":"accepted","error":null})")) << kind;
      }
    }
  }
  const auto log = testing::internal::GetCapturedStderr();
  for (const auto& [kind, error] : kinds) {
    const auto line = "[jobs] j-" + kind + " failed: " + error + "\n";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once: " << line;
  }

  // Each runner told the site of its failure, once.
  const auto failures = site.requests_to("/x");
  std::set<std::string> bodies;
  for (const auto& failure : failures) bodies.insert(failure.body);
  EXPECT_EQ(failures.size(), kinds.size());
  for (const auto& [kind, error] : kinds) EXPECT_TRUE(bodies.count(R"({"error":)" + json_text(error) + "}")) << kind;

  const auto rows = shared.jobs.list();
  ASSERT_EQ(rows.size(), kinds.size());
  for (const auto& row : rows) {
    EXPECT_EQ(row.state, "failed") << row.id;
    EXPECT_EQ(row.error, kinds.at(row.id.substr(2)));
    EXPECT_FALSE(row.link) << "a failed job waits for no link";
  }
}

namespace {

// A mix job of id `id` that reports to the site's "/~/{id}/..." and stores at "/store/{id}".
std::string mix_ticket(const test_support::TestSite& site, const std::string& id, double to) {
  const auto at = site.origin("localhost") + "/~/" + id;
  return R"({"type":"runJob","job":{"id":")" + id + R"(","kind":"mix","to":)" + std::to_string(to) +
         R"(,"uploadUrl":")" + site.url("/store/" + id) + R"(","progressUrl":")" + at + R"(/progress",)"
         R"("finishUrl":")" + at + R"(/finish","failUrl":")" + at + R"(/fail"}})";
}

// One synth lane that plays a chord from 0.5 s to 2.5 s.
const std::string synth_project =
    R"({"type":"setProject","project":{"lanes":[{"id":"a","gain":1,"pan":0,"mute":false,"solo":false,)"
    R"("instrument":{"kind":"synth","preset":"keys"},"notes":[{"on":0.5,"off":2.5,"pitch":60,"velocity":100},)"
    R"({"on":0.5,"off":2.5,"pitch":64,"velocity":100}]}]}})";

std::vector<std::string> bodies(const test_support::TestSite& site, const std::string& path) {
  std::vector<std::string> found;
  for (const auto& request : site.requests_to(path)) found.push_back(request.body);
  return found;
}

float progress_of(const std::string& body) { return std::stof(body.substr(body.find(':') + 1)); }

struct MixRig {
  test_support::TestSite site;
  ServedEngine served;
  Page page;

  MixRig() : served(options_for(site)), page(served.port(), headers_for(site)) {}
  static test_support::EngineOptions options_for(const test_support::TestSite& site) {
    test_support::EngineOptions options;
    options.dev_origins = site.origin("localhost") + "\n";
    return options;
  }
  static test_support::PageHeaders headers_for(const test_support::TestSite& site) {
    test_support::PageHeaders headers;
    headers.origin = site.origin("localhost");
    return headers;
  }
  // The `job` message that ends the job (after its acceptance).
  std::optional<std::string> ended(const std::string& id) {
    for (;;) {
      auto message = page.read_type("job");
      if (!message || !message->contains(R"("state":"accepted")")) return message;
      EXPECT_TRUE(message->contains(id));
    }
  }
};

}  // namespace

TEST(RunJob, AMixJobRendersThePagesProjectUploadsItAndEndsDoneWithItsLink) {
  MixRig rig;
  auto& site = rig.site;
  for (const char* path : {"/~/m1/progress", "/~/m1/finish", "/store/m1"}) site.script(path, {{200}});
  site.script("/~/m1", {{200, R"({"itemPath":"/library/m1"})"}});
  ASSERT_TRUE(rig.page.open() && rig.page.read_type("hello"));
  ASSERT_TRUE(rig.page.send(synth_project));
  auto& shared = rig.served.shared();
  ASSERT_TRUE(eventually([&] {
    auto project = shared.project.document.lock();
    return project && **project && !(**project)->lanes.empty();
  }));
  const auto rate = shared.audio.sound->get().rate;

  ASSERT_TRUE(rig.page.send(mix_ticket(site, "m1", 3)));
  EXPECT_EQ(rig.ended("m1"), R"({"type":"job","id":"m1","state":"done","error":null})");
  ASSERT_TRUE(eventually([&] {
    const auto rows = shared.jobs.list();
    return rows.size() == 1 && rows[0].link;
  }));
  const auto row = shared.jobs.list().at(0);
  EXPECT_EQ(row.state, "done");
  EXPECT_EQ(row.progress, 100);
  EXPECT_EQ(row.title, "Mixing");
  EXPECT_EQ(row.summary, "Uploading");
  EXPECT_EQ(row.link, site.origin("localhost") + "/library/m1");

  // The project's three seconds at the output's rate, as 24-bit stereo, and not silent.
  const auto stored = site.requests_to("/store/m1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].method, "PUT");
  EXPECT_EQ(stored[0].header("Content-Type"), "audio/wav");
  const auto& wav = stored[0].body;
  ASSERT_GE(wav.size(), 44u);
  auto le = [&](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, wav.data() + at, bytes);
    return value;
  };
  EXPECT_EQ(le(22, 2), 2u) << "channels";
  EXPECT_EQ(le(24, 4), rate);
  EXPECT_EQ(le(34, 2), 24u) << "bits per sample";
  EXPECT_EQ(le(40, 4), 3u * rate * 6u);
  ASSERT_EQ(wav.size(), 44u + 3u * rate * 6u);
  std::uint32_t loudest = 0;
  for (std::size_t at = 44; at + 3 <= wav.size(); at += 3) {
    const auto sample = static_cast<std::int32_t>(le(at, 3) << 8) >> 8;
    loudest = std::max(loudest, static_cast<std::uint32_t>(std::abs(sample)));
  }
  EXPECT_GT(loudest, 8388607u / 100) << "the chord is heard";

  // 2 first, then a post whenever the mix moved 5 points on (about once per rendered second),
  // 100 at the end; then the finish.
  const auto posts = bodies(site, "/~/m1/progress");
  ASSERT_GE(posts.size(), 3u);
  EXPECT_EQ(posts.front(), R"({"progress":2})");
  EXPECT_EQ(posts.back(), R"({"progress":100})");
  for (std::size_t i = 2; i < posts.size(); ++i) EXPECT_GE(progress_of(posts[i]) - progress_of(posts[i - 1]), 5.0f);
  EXPECT_EQ(bodies(site, "/~/m1/finish"), std::vector<std::string>{"{}"});
  EXPECT_TRUE(site.requests_to("/~/m1/fail").empty());
}

TEST(RunJob, AMixJobEndsAsTheProjectAndTheSiteSay) {
  struct Case {
    std::string name;
    bool with_project;
    std::vector<test_support::SiteAnswer> progress;
    std::string ended;
    std::vector<std::string> failures;
  } cases[] = {
      {"no project", false, {{200}},
       R"({"type":"job","id":"m1","state":"failed","error":"the Orvalune app has no project to mix"})",
       {R"({"error":"the Orvalune app has no project to mix"})"}},
      {"gone during the mix-down", true, {{200}, {409}}, R"({"type":"job","id":"m1","state":"stopped","error":null})",
       {}},
  };
  for (const auto& c : cases) {
    MixRig rig;
    auto& site = rig.site;
    site.script("/~/m1/progress", c.progress);
    for (const char* path : {"/~/m1/finish", "/~/m1/fail", "/store/m1"}) site.script(path, {{200}});
    ASSERT_TRUE(rig.page.open() && rig.page.read_type("hello"));
    if (c.with_project) {
      ASSERT_TRUE(rig.page.send(synth_project));
      ASSERT_TRUE(eventually([&] {
        auto project = rig.served.shared().project.document.lock();
        return project && **project;
      }));
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rig.page.send(mix_ticket(site, "m1", 60)));
    EXPECT_EQ(rig.ended("m1"), c.ended) << c.name;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bodies(site, "/~/m1/fail"), c.failures) << c.name;
    EXPECT_TRUE(site.requests_to("/store/m1").empty()) << c.name;
    EXPECT_TRUE(site.requests_to("/~/m1/finish").empty()) << c.name;
    const auto posts = bodies(site, "/~/m1/progress");
    ASSERT_FALSE(posts.empty()) << c.name;
    EXPECT_EQ(posts[0], R"({"progress":2})") << "the first post comes before anything else";
    EXPECT_EQ(posts.size(), c.with_project ? 2u : 1u) << c.name;
  }
}

// A runner that fails in a way of no runner's making (here an allocation, as the site's answer
// to the upload's start is read, after the mix was written to disk) still ends its job: "failed"
// with the reason on the board, to every page and to the site, and the job's file is gone.
TEST(RunJob, ARunnerThatFailsUnexpectedlyEndsItsJobAsFailedAndLeavesNoFiles) {
  test_support::TestSite site;
  const auto part_url = site.url("/part/") + std::string(2980, 'p');  // its copy is the one request of its size
  const auto at = site.origin("localhost") + "/~/crash";
  for (const char* path : {"/~/crash/progress", "/~/crash/fail"}) site.script(path, {{200}});
  site.script("/grant/start", {{200, R"({"uploadId":"u","partSize":100000000,"partUrls":[")" + part_url + R"("]})"}});
  test_support::TestEngine started;
  auto& shared = started.shared();
  **shared.project.document.lock() = native_engine::project::ProjectSpec{};
  native_engine::jobs::JobTicket ticket;
  ticket.id = "crash";
  ticket.kind = "mix";
  ticket.to = 0.5;
  ticket.upload_url = site.url("/store/crash");
  ticket.upload_grant_url = site.url("/grant");
  ticket.progress_url = at + "/progress";
  ticket.finish_url = at + "/finish";
  ticket.fail_url = at + "/fail";

  testing::internal::CaptureStderr();
  {
    test_support::FailingAllocations failing(test_support::FailingAllocations::Match::exactly, part_url.size() + 1);
    shared.run_job(ticket);  // on this thread, which the failure is confined to
    EXPECT_EQ(failing.failed(), 1u);
  }
  const auto log = testing::internal::GetCapturedStderr();
  const std::string why = "the job stopped on an unexpected failure (std::bad_alloc)";
  const auto starts = site.requests_to("/grant/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].body.contains(R"("size":)" + std::to_string(44 + 6 * shared.audio.sound->get().rate / 2)))
      << "the mix was on disk: " << starts[0].body;

  const auto rows = shared.jobs.list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "failed");
  EXPECT_EQ(rows[0].error, why);
  std::vector<std::string> told;
  for (const auto& message : **shared.pages.outbox.lock()) told.push_back(native_engine::server::json(message));
  EXPECT_EQ(told, std::vector<std::string>{R"({"type":"job","id":"crash","state":"failed","error":)" + json_text(why) + "}"});
  EXPECT_EQ(bodies(site, "/~/crash/fail"), std::vector<std::string>{R"({"error":)" + json_text(why) + "}"});
  EXPECT_NE(log.find("[jobs] crash failed: " + why + "\n"), std::string::npos) << log;

  const auto root = native_engine::paths::job_files_root();
  ASSERT_TRUE(root) << root.error();
  const auto mine = "orvalune-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : std::filesystem::directory_iterator(*root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(mine)) << entry.path();
}
