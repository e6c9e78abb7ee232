// Job dispatch over a real WebSocket: the sender's own answer, the board, and the `job` message
// that every page hears when an admitted job ends.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/served_engine.hpp"

namespace {

using test_support::eventually;
using test_support::Page;
using test_support::ServedEngine;

std::string ticket(const std::string& id, const std::string& kind, const std::string& site = "http://localhost:5173") {
  return R"({"type":"runJob","job":{"id":")" + id + R"(","kind":")" + kind + R"(","uploadUrl":"https://store/u",)"
         R"("progressUrl":")" + site + R"(/p","finishUrl":")" + site + R"(/f","failUrl":")" + site + R"(/x"}})";
}

std::string cannot(const std::string& id, const std::string& kind) {
  return R"({"type":"job","id":")" + id + R"(","state":"failed","error":"This Orvalune app cannot do \")" + kind +
         R"(\" jobs yet."})";
}

}  // namespace

TEST(RunJob, AdmittedTicketsEndOnTheBoardAndEveryPageHearsTheEnd) {
  ServedEngine served(test_support::local_dev());
  auto& shared = served.shared();
  Page sender(served.port()), other(served.port());
  ASSERT_TRUE(sender.open() && other.open());
  ASSERT_TRUE(sender.read_type("hello") && other.read_type("hello"));

  // Refused tickets are answered to the sender alone and never reach the board.
  ASSERT_TRUE(sender.send(ticket("odd", "karaoke")));
  EXPECT_EQ(sender.read_type("job"), cannot("odd", "karaoke"));
  ASSERT_TRUE(sender.send(ticket("far", "mix", "https://elsewhere.test")));
  EXPECT_EQ(sender.read_type("job"), R"({"type":"job","id":"far","state":"failed","error":"The job reports to another site than the page."})");

  testing::internal::CaptureStderr();
  const std::string kinds[] = {"mix", "stems", "render", "separate"};
  for (const auto& kind : kinds) {
    ASSERT_TRUE(sender.send(ticket("j-" + kind, kind)));
    EXPECT_EQ(sender.read_type("job"), R"({"type":"job","id":"j-)" + kind + R"(","state":"accepted","error":null})");
  }
  // The ends come through the next publish ticks, to both pages, in no fixed order.
  for (Page* page : {&sender, &other}) {
    std::set<std::string> ends;
    while (ends.size() < std::size(kinds)) {
      auto end = page->read_type("job");
      ASSERT_TRUE(end);
      ends.insert(*end);
    }
    for (const auto& kind : kinds) EXPECT_TRUE(ends.count(cannot("j-" + kind, kind))) << kind;
  }
  const auto log = testing::internal::GetCapturedStderr();
  for (const auto& kind : kinds) {
    const auto line = "[jobs] j-" + kind + " failed: This Orvalune app cannot do \"" + kind + "\" jobs yet.\n";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once: " << line;
  }

  const auto rows = shared.jobs.list();
  ASSERT_EQ(rows.size(), std::size(kinds));
  for (const auto& row : rows) {
    EXPECT_EQ(row.state, "failed") << row.id;
    EXPECT_EQ(row.error, "This Orvalune app cannot do \"" + row.id.substr(2) + "\" jobs yet.");
    EXPECT_FALSE(row.link) << "a failed job waits for no link";
  }
}
