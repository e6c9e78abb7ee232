// Job dispatch over a real WebSocket: the sender's own answer, the board, the failure that the
// site hears, and the `job` message that every page hears when an admitted job ends.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/served_engine.hpp"
#include "support/test_site.hpp"

namespace {

using test_support::eventually;
using test_support::Page;
using test_support::ServedEngine;

std::string ticket(const std::string& id, const std::string& kind, const std::string& site) {
  return R"({"type":"runJob","job":{"id":")" + id + R"(","kind":")" + kind + R"(","uploadUrl":"https://store/u",)"
         R"("progressUrl":")" + site + R"(/p","finishUrl":")" + site + R"(/f","failUrl":")" + site + R"(/x"}})";
}

std::string cannot(const std::string& id, const std::string& kind) {
  return R"({"type":"job","id":")" + id + R"(","state":"failed","error":"This Orvalune app cannot do \")" + kind +
         R"(\" jobs yet."})";
}

}  // namespace

TEST(RunJob, AdmittedTicketsEndOnTheBoardAndEveryPageHearsTheEnd) {
  test_support::TestSite site;
  site.script("/x", {{200}});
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
  EXPECT_EQ(sender.read_type("job"), cannot("odd", "karaoke"));
  ASSERT_TRUE(sender.send(ticket("far", "mix", "https://elsewhere.test")));
  EXPECT_EQ(sender.read_type("job"), R"({"type":"job","id":"far","state":"failed","error":"The job reports to another site than the page."})");

  testing::internal::CaptureStderr();
  const std::string kinds[] = {"mix", "stems", "render", "separate"};
  for (const auto& kind : kinds) ASSERT_TRUE(sender.send(ticket("j-" + kind, kind, origin)));
  // The sender hears each acceptance, and both pages hear each end through a later publish tick;
  // a quick job can end before the next ticket is accepted, so only the sets are fixed.
  for (Page* page : {&sender, &other}) {
    const std::size_t expected = page == &sender ? 2 * std::size(kinds) : std::size(kinds);
    std::set<std::string> heard;
    while (heard.size() < expected) {
      auto message = page->read_type("job");
      ASSERT_TRUE(message);
      heard.insert(*message);
    }
    for (const auto& kind : kinds) {
      EXPECT_TRUE(heard.count(cannot("j-" + kind, kind))) << kind;
      if (page == &sender) {
        EXPECT_TRUE(heard.count(R"({"type":"job","id":"j-)" + kind + R"(","state":"accepted","error":null})")) << kind;
      }
    }
  }
  const auto log = testing::internal::GetCapturedStderr();
  for (const auto& kind : kinds) {
    const auto line = "[jobs] j-" + kind + " failed: This Orvalune app cannot do \"" + kind + "\" jobs yet.\n";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once: " << line;
  }

  // Each runner told the site of its failure, once.
  const auto failures = site.requests_to("/x");
  std::set<std::string> bodies;
  for (const auto& failure : failures) bodies.insert(failure.body);
  EXPECT_EQ(failures.size(), std::size(kinds));
  for (const auto& kind : kinds)
    EXPECT_TRUE(bodies.count(R"({"error":"This Orvalune app cannot do \")" + kind + R"(\" jobs yet."})")) << kind;

  const auto rows = shared.jobs.list();
  ASSERT_EQ(rows.size(), std::size(kinds));
  for (const auto& row : rows) {
    EXPECT_EQ(row.state, "failed") << row.id;
    EXPECT_EQ(row.error, "This Orvalune app cannot do \"" + row.id.substr(2) + "\" jobs yet.");
    EXPECT_FALSE(row.link) << "a failed job waits for no link";
  }
}
