/*
 * Checks how job tickets are read from JSON, which addresses a ticket may report to, and how the
 * board's rows follow a job. Ticket tests send text through wire::parse and wire::read, and
 * compare either the exact error or the fields of the result. The origin test builds on the same
 * smallest ticket by appending members. The board test skips JSON and fills its tickets in
 * directly.
 */
#include "jobs/jobs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jobs = native_engine::jobs;
namespace wire = native_engine::wire;

namespace {

// The six members a ticket cannot do without, left without braces so that a case can append more
// before closing the object. An appended member must not repeat one of these, or the reader
// refuses it as a duplicate.
const std::string minimal =
    R"("id": "j1", "kind": "mix", "uploadUrl": "https://store.example/put", "progressUrl": "https://site.example/p",)"
    R"( "finishUrl": "https://site.example/f", "failUrl": "https://site.example/x")";

// Turns reading into one comparable string. Text that is not JSON gets the prefix "syntax: ",
// which keeps it apart from a document that parses but does not fit a ticket.
std::string outcome(const std::string& json) {
  auto document = wire::parse(json);
  if (!document) return "syntax: " + document.error();
  auto ticket = wire::read<jobs::JobTicket>(document->root());
  return ticket ? "ok" : ticket.error();
}

// For JSON that is expected to be a valid ticket. The text must at least parse, since the parse
// result is dereferenced directly. If the read fails, the test is marked as failed but goes on
// with an empty ticket.
jobs::JobTicket ticket_of(const std::string& json) {
  auto ticket = wire::read<jobs::JobTicket>(wire::parse(json)->root());
  EXPECT_TRUE(ticket) << json << ": " << (ticket ? "" : ticket.error());
  return ticket ? std::move(*ticket) : jobs::JobTicket{};
}

}  // namespace

// A ticket may be an object or an array of 24 elements in fixed order. In the object form unknown
// members are skipped and names are case-sensitive, so "Kind" does not count as "kind". Null suits
// optional members such as renderUrl, but not title or stemUploads, which may only be left out.
// Whole numbers pass for f64, while 720.0 is refused for u32, as is 4294967296, one above its
// largest value.
TEST(JobTicket, ReadsOrRefusesTickets) {
  // A wrong type is reported as soon as it is met, but a missing member only after the whole
  // object: a stem upload with a numeric grantUrl and no laneId names the type error. For arrays
  // that are too short, the length in the message is the index of the first required element not
  // found: ["j"] gives 3, because title and summary may be absent but kind, at index 3, may not.
  struct Case {
    std::string json;
    const char* outcome;
  } cases[] = {
      {"{" + minimal + "}", "ok"},
      {"{" + minimal + R"(, "width": 720, "from": 3, "renderUrl": null, "quality": "high"})", "ok"},
      {"{" + minimal + R"(, "width": 720.0})", "invalid type: floating point `720.0`, expected u32"},
      {"{" + minimal + R"(, "height": -1})", "invalid value: integer `-1`, expected u32"},
      {"{" + minimal + R"(, "height": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + minimal + R"(, "title": null})", "invalid type: null, expected a string"},
      {"{" + minimal + R"(, "fps": "30"})", "invalid type: string \"30\", expected f64"},
      {"{" + minimal + R"(, "extra": {"nested": [1, {"deep": null}]}, "Kind": 5})", "ok"},
      {"{" + minimal + R"(, "id": "again"})", "duplicate field `id`"},
      {"{" + minimal + R"(, "stems": ["vocals", 1]})", "invalid type: integer `1`, expected a string"},
      {"{" + minimal + R"(, "stemUploads": null})", "invalid type: null, expected a sequence"},
      {"{" + minimal + R"(, "stemUploads": [{"laneId": "a", "url": "u"}, ["b", "v", null], ["c", "w", "g"]]})", "ok"},
      {"{" + minimal + R"(, "stemUploads": [{"laneId": "a"}]})", "missing field `url`"},
      {"{" + minimal + R"(, "stemUploads": [{"url": "u", "grantUrl": 1}]})", "invalid type: integer `1`, expected a string"},
      {"{" + minimal + R"(, "stemUploads": [{"url": "u"}]})", "missing field `laneId`"},
      {"{" + minimal + R"(, "stemUploads": [["a"]]})", "invalid length 1, expected struct StemUpload with 3 elements"},
      {"{" + minimal + R"(, "stemUploads": [["a", "u", "g", "x"]]})", "invalid length 4, expected 3 elements in sequence"},
      {"{}", "missing field `id`"},
      {R"({"id": "j", "Kind": "mix"})", "missing field `kind`"},
      {R"({"id": "j", "kind": "mix"})", "missing field `uploadUrl`"},
      {R"({"id": "j", "kind": "mix", "uploadUrl": "u"})", "missing field `progressUrl`"},
      {R"({"id": "j", "kind": "mix", "uploadUrl": "u", "progressUrl": "p"})", "missing field `finishUrl`"},
      {R"({"id": "j", "kind": "mix", "uploadUrl": "u", "progressUrl": "p", "finishUrl": "f"})", "missing field `failUrl`"},
      {R"(["j"])", "invalid length 3, expected struct JobTicket with 24 elements"},
      {R"(["j", "", "", "mix", 0, 0, 0, null, 0, 0, 0, null, 0, [], null, "", [], [], [], "u", null, "p", "f"])",
       "invalid length 23, expected struct JobTicket with 24 elements"},
      {R"(["j", "", "", "mix", 0, 0, 0, null, 0, 0, 0, null, 0, [], null, "", [], [], [], "u", null, "p", "f", "x"])", "ok"},
      {R"(["j", "", "", "mix", 0, 0, 0, null, 0, 0, 0, null, 0, [], null, "", [], [], [], "u", null, "p", "f", "x", 1])",
       "invalid length 25, expected 24 elements in sequence"},
      {"5", "invalid type: integer `5`, expected struct JobTicket"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.outcome) << c.json;

  // Members left out become empty strings, zeros, empty lists or unset optionals, and the read
  // still succeeds.
  const auto smallest = ticket_of("{" + minimal + "}");
  EXPECT_EQ(smallest.id, "j1");
  EXPECT_EQ(smallest.kind, "mix");
  EXPECT_TRUE(smallest.title.empty() && smallest.summary.empty() && smallest.model.empty());
  EXPECT_EQ(smallest.from, 0.0);
  EXPECT_EQ(smallest.width, 0u);
  EXPECT_FALSE(smallest.render_url || smallest.quality || smallest.source_url || smallest.upload_grant_url);
  EXPECT_TRUE(smallest.stem_uploads.empty() && smallest.stems.empty() && smallest.stem_upload_urls.empty() &&
              smallest.stem_upload_grant_urls.empty());

  // Here most positions hold distinct values, so that two swapped fields would show: 1, 2.5 and 3
  // are from, to and tail_seconds. The stem upload has only two elements, which leaves its
  // optional grant unset.
  const auto positional = ticket_of(
      R"(["j", "T", "S", "render", 1, 2.5, 3, "https://site.example/r", 1280, 720, 30, "high", 12, [["a", "u"]],)"
      R"( "https://song.example/s", "htdemucs", ["vocals"], ["https://store.example/v"], [], "u", "g", "p", "f", "x"])");
  EXPECT_EQ(positional.title, "T");
  EXPECT_EQ(positional.to, 2.5);
  EXPECT_EQ(positional.tail_seconds, 3.0);
  EXPECT_EQ(positional.render_url, "https://site.example/r");
  EXPECT_EQ(positional.height, 720u);
  EXPECT_EQ(positional.duration, 12.0);
  EXPECT_EQ(positional.stem_uploads, (std::vector<jobs::StemUpload>{{"a", "u", std::nullopt}}));
  EXPECT_EQ(positional.model, "htdemucs");
  EXPECT_EQ(positional.upload_grant_url, "g");
  EXPECT_EQ(positional.fail_url, "x");
}

// An address counts as under the origin when it starts with the origin followed by a slash. That
// is why the bare origin, a longer host that merely begins with it, and a shortened origin all
// fail, and why letter case matters. The rule covers the progress, finish, fail, render and grant
// URLs; source and upload URLs may point elsewhere. An empty grant URL counts as absent, but an
// empty render URL is refused. An empty origin matches nothing.
TEST(JobTicket, ReportsOnlyToAddressesUnderThePagesOrigin) {
  const std::string origin = "https://site.example";
  struct Case {
    std::string members;  // added to the smallest ticket, whose three reporting URLs lie under the origin
    std::string origin;
    bool reports;
  } cases[] = {
      {"", origin, true},
      {"", "", false},
      {"", "https://site.exampl", false},
      {"", "https://SITE.example", false},
      {R"(, "sourceUrl": "https://elsewhere.example/s", "stemUploadUrls": ["https://x.example/y"])", origin, true},
      {R"(, "renderUrl": "https://site.example/render")", origin, true},
      {R"(, "renderUrl": "")", origin, false},
      {R"(, "renderUrl": "https://site.example")", origin, false},
      {R"(, "renderUrl": "https://site.example.evil/r")", origin, false},
      {R"(, "uploadGrantUrl": "")", origin, true},
      {R"(, "uploadGrantUrl": "https://site.example/grant")", origin, true},
      {R"(, "uploadGrantUrl": "https://store.example/grant")", origin, false},
      {R"(, "stemUploads": [{"laneId": "a", "url": "https://x.example/u"}, {"laneId": "b", "url": "u", "grantUrl": ""}])",
       origin, true},
      {R"(, "stemUploads": [{"laneId": "a", "url": "u", "grantUrl": "https://x.example/g"}])", origin, false},
      {R"(, "stemUploadGrantUrls": ["", "https://site.example/g"])", origin, true},
      {R"(, "stemUploadGrantUrls": ["https://site.example/g", "http://site.example/g"])", origin, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ticket_of("{" + minimal + c.members + "}").reports_to(c.origin), c.reports) << c.members << " " << c.origin;

  // The URL is changed on the finished ticket because minimal already holds finishUrl, and a
  // second one in the JSON would be refused as a duplicate.
  for (const char* url : {"", "https://site.example", "https://site.example.evil/p", "https://Site.example/p"}) {
    auto ticket = ticket_of("{" + minimal + "}");
    ticket.finish_url = url;
    EXPECT_FALSE(ticket.reports_to(origin)) << url;
  }
}

// ---- the board ----

namespace {

// Overloads the JSON reader above. The kind has no default, so a call with one argument still goes
// to the reader and one with two or three comes here.
native_engine::jobs::JobTicket ticket_of(std::string id, std::string kind, std::string title = "") {
  native_engine::jobs::JobTicket ticket;
  ticket.id = std::move(id);
  ticket.kind = std::move(kind);
  ticket.title = std::move(title);
  ticket.summary = "First line";
  return ticket;
}

}  // namespace

// Takes four jobs to four different states and then reads all rows at once. The rows come in the
// order of the starts, so rows[0] is "a" and rows[3] is "d", whatever order they ended in.
TEST(JobBoard, RowsFollowTheJobsLife) {
  using native_engine::jobs::JobOutcome;
  native_engine::jobs::JobBoard board;
  EXPECT_TRUE(board.list().empty());
  board.start(ticket_of("a", "stems"));
  board.start(ticket_of("b", "render"));
  board.start(ticket_of("c", "separate"));
  board.start(ticket_of("d", "mix", "My mix"));
  board.progress("a", 120);
  board.progress("b", -3);
  board.progress("c", 40);
  // A note replaces the summary that came with the ticket.
  board.note("c", "Downloading the model");
  board.end("a", {JobOutcome::Done{}});
  board.end("c", {JobOutcome::Failed{"no model"}});
  board.end("d", {JobOutcome::Stopped{}});
  board.link("a", "https://site/result", std::nullopt);
  board.progress("nobody", 50);  // no row: nothing happens

  const auto rows = board.list();
  ASSERT_EQ(rows.size(), 4u);
  // The ticket has no title, so the kind decides: "stems" is shown as "Mixing", like "mix". A
  // title of its own, as in "d", wins over the kind.
  EXPECT_EQ(rows[0].title, "Mixing");
  EXPECT_EQ(rows[1].title, "Rendering video");
  EXPECT_EQ(rows[2].title, "Separating stems");
  EXPECT_EQ(rows[3].title, "My mix");
  EXPECT_EQ(rows[0].state, "done");
  EXPECT_EQ(rows[0].progress, 100);
  EXPECT_EQ(rows[1].state, "running");
  EXPECT_EQ(rows[1].progress, 0);
  EXPECT_EQ(rows[2].state, "failed");
  EXPECT_EQ(rows[2].progress, 40);
  EXPECT_EQ(rows[2].summary, "Downloading the model");
  EXPECT_EQ(rows[2].error, "no model");
  EXPECT_EQ(rows[3].state, "stopped");
  // The flag picks the address: false asks for the link, true for the download, which was not
  // given here.
  EXPECT_EQ(board.link_of("a", false), "https://site/result");
  EXPECT_EQ(board.link_of("a", true), std::nullopt);

  // A job with a known id replaces that row and goes last.
  board.start(ticket_of("a", "mix"));
  // There are still four rows, because the finished "a" was replaced rather than joined by a
  // second one.
  const auto again = board.list();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again.back().id, "a");
  EXPECT_EQ(again.back().state, "running");
}
