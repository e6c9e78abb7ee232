/*
 * Checks how the job board keeps its rows: when ended rows leave, how progress is stored, and the
 * JSON written from the list. Ageing is tested on a clock that the test moves, so a minute or an
 * hour passes without waiting. Rows are made with start, changed by id through progress, link and
 * end, and read back with list, whose order the tests rely on.
 */
#include "jobs/jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace jobs = native_engine::jobs;
using namespace std::chrono_literals;

namespace {

jobs::JobTicket board_ticket(std::string id, std::string kind = "mix") {
  jobs::JobTicket ticket;
  ticket.id = std::move(id);
  ticket.kind = std::move(kind);
  ticket.summary = "First line";
  return ticket;
}

// A board on a clock that the test moves by hand.
struct BoardOnClock {
  // The board's clock reads this member through the captured this pointer, so moving now moves the
  // board's time at once. It is declared before board so that it is initialised first, and a copy
  // of the struct would still read the original's clock.
  std::chrono::steady_clock::time_point now{};
  jobs::JobBoard board{[this] { return now; }};
};

std::vector<std::string> ids(const jobs::JobBoard& board) {
  std::vector<std::string> out;
  for (const auto& row : board.list()) out.push_back(row.id);
  return out;
}

}  // namespace

TEST(JobBoard, EndedRowsGoWhenAJobStartsAMinuteLater) {
  BoardOnClock clock;
  auto& board = clock.board;
  board.start(board_ticket("ended-early"));
  board.start(board_ticket("ended-late"));
  board.start(board_ticket("running"));
  board.start(board_ticket("linked"));
  board.end("ended-early", {jobs::JobOutcome::Done{}});
  board.end("linked", {jobs::JobOutcome::Done{}});
  clock.now += 1s;
  board.end("ended-late", {jobs::JobOutcome::Failed{"no"}});
  clock.now += 30s;
  // The link comes at 31 s, so this row is only 29 s old at the next start, although its job ended
  // at 0 s.
  board.link("linked", "https://site/q", "https://files/q");  // its minute starts anew here

  clock.now += 29s;  // ended-early 60 s ago, ended-late 59 s ago
  board.start(board_ticket("next"));
  EXPECT_EQ(ids(board), (std::vector<std::string>{"ended-late", "running", "linked", "next"}));

  // The ended rows are now far past their minute; "next" was never ended, so it stays however old
  // it is.
  clock.now += 1h;
  board.start(board_ticket("later"));
  EXPECT_EQ(ids(board), (std::vector<std::string>{"running", "next", "later"})) << "running rows never age out";
}

TEST(JobBoard, ClampsProgressAndKeepsItWhenAJobDoesNotFinish) {
  jobs::JobBoard board;
  const struct {
    float percent;
    float stored;
  } clamps[] = {{120, 100}, {-3, 0}, {12.3f, 12.3f}, {100, 100}, {0, 0}};
  board.start(board_ticket("a"));
  for (const auto& c : clamps) {
    board.progress("a", c.percent);
    EXPECT_EQ(board.list()[0].progress, c.stored) << c.percent;
  }
  // Each round starts "b" again, which replaces its row and puts it last, so back() is the row
  // under test. Done lifts the progress from 40 to 100, while Stopped and Failed leave it at 40.
  for (auto outcome : {jobs::JobOutcome{jobs::JobOutcome::Stopped{}}, jobs::JobOutcome{jobs::JobOutcome::Failed{"x"}},
                       jobs::JobOutcome{jobs::JobOutcome::Done{}}}) {
    board.start(board_ticket("b"));
    board.progress("b", 40);
    board.end("b", outcome);
    const bool done = std::holds_alternative<jobs::JobOutcome::Done>(outcome.kind);
    EXPECT_EQ(board.list().back().progress, done ? 100 : 40);
  }
  // The last round ended with Done, so this takes the row from 100 back to 55.
  board.progress("b", 55);
  EXPECT_EQ(board.list().back().progress, 55) << "an ended row's progress can still change";
  EXPECT_EQ(board.link_of("nobody", false), std::nullopt);
}

TEST(JobBoard, WritesRowsAsTheirJsonForm) {
  jobs::JobBoard board;
  EXPECT_EQ(jobs::rows_json(board.list()), "[]");
  // The two rows cover both forms of the nullable members: "a" still runs and has null for all
  // three, while "b" has an error with escaped quotes and a link but no download.
  board.start(board_ticket("a", "separate"));
  board.progress("a", 12.3f);
  board.start(board_ticket("b"));
  board.end("b", {jobs::JobOutcome::Failed{"the site said \"no\""}});
  board.link("b", "https://site/q", std::nullopt);
  EXPECT_EQ(jobs::rows_json(board.list()),
            R"([{"id":"a","title":"Separating stems","summary":"First line","progress":12.3,"state":"running",)"
            R"("error":null,"link":null,"download":null},)"
            R"({"id":"b","title":"Mixing","summary":"First line","progress":0,"state":"failed",)"
            R"("error":"the site said \"no\"","link":"https://site/q","download":null}])");
}
