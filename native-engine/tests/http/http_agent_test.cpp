/*
 * Drives the HTTP agent against a small site inside the test process, which plays scripted answers
 * and records the requests it received. Each test scripts its paths first, sends through one or
 * more agents, then compares the result and often the recorded requests. An answer with an error
 * status counts as a success of the transfer by default; a failure carries text instead, mostly
 * the client library's own. Several tests send again with the same agent, to show that a failure
 * leaves it usable.
 */
#include "http/http_agent.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_env.hpp"
#include "support/test_site.hpp"

namespace http = native_engine::http;
using test_support::SiteAnswer;
using test_support::TestSite;

namespace {

// Sets the URL alone, so method, headers, body and certificate checking keep the defaults of
// Request.
http::Request get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

// A port on which nothing listens: one the system handed out and that was closed again.
std::string closed_url() {
  std::string url;
  {
    // The site ends with this block and gives its port back. The URL is copied out before that.
    TestSite gone;
    url = gone.url("/nowhere");
  }
  return url;
}

}  // namespace

TEST(HttpAgent, SendsWhatTheCallerGaveAndHandsBackEveryStatus) {
  TestSite site;
  site.script("/moved", {{302, "elsewhere"}});
  site.script("/broken", {{500, "oops"}});
  site.script("/echo", {{201, "made"}});
  http::Agent agent;

  auto moved = agent.send(get(site.url("/moved")));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302) << "a redirect is an answer, never followed";
  EXPECT_EQ(moved->body, "elsewhere");
  // The query is not part of the scripted path: "/broken?x=1" still gets the answer scripted for
  // "/broken".
  auto broken = agent.send(get(site.url("/broken?x=1")));
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(agent.send(get(site.url("/unscripted")))->status, 404);

  http::Request post;
  post.method = "POST";
  post.url = site.url("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(R"({"progress":37.5})");
  auto posted = agent.send(post);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 201);

  const auto seen = site.requests();
  // One request for each send, the unscripted path included. A followed redirect would have added
  // another.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].target, "/broken?x=1");
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("User-Agent"), "Orvalune/0.1.0");
    EXPECT_FALSE(request.header("Expect")) << "no waiting for 100-continue";
  }
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[3].body, R"({"progress":37.5})");
}

TEST(HttpAgent, StreamsAFileUpAndAnAnswerDownToASink) {
  test_support::TempFolder folder;
  const auto file = folder.path() / "take.wav";
  std::string content(300'000, '\0');
  // The pattern repeats only every 256 bytes and runs through all byte values, zero included, so
  // text conversion or a piece sent from a wrong offset would show in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the agent reads it.
  std::ofstream(file, std::ios::binary) << content;
  TestSite site;
  site.script("/put", {{200, std::string(100'000, 'a')}});
  http::Agent agent;

  http::Request put;
  put.method = "PUT";
  put.url = site.url("/put");
  put.headers = {{"Content-Type", "audio/wav"}};
  put.body = http::FileBody{file};
  std::size_t received = 0;
  std::uint64_t most_sent = 0;
  // With a sink, send returns the status alone and the body goes to the sink piece by piece. The
  // sink's true means go on; the comma expression adds the size first and then gives that true.
  auto status = agent.send(
      put, [&](std::span<const char> piece) { return (received += piece.size(), true); },
      [&](std::uint64_t sent, std::uint64_t, std::uint64_t, std::uint64_t) { most_sent = std::max(most_sent, sent); });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received, 100'000u);
  EXPECT_EQ(most_sent, content.size());
  const auto seen = site.requests_to("/put");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(seen[0].header("Content-Type"), "audio/wav");
  // Compared inside EXPECT_TRUE, so a mismatch does not print 300,000 bytes.
  EXPECT_TRUE(seen[0].body == content);

  // A kept-alive connection that the server closes unanswered: the library sends the request again
  // on a fresh one, from the start of the file.
  site.script("/flaky", {SiteAnswer::dropped(), {201}});
  put.url = site.url("/flaky");
  // Relies on the upload above having left this agent an open connection. The library repeats a
  // request like this only when a reused connection was closed before any answer.
  auto again = agent.send(put);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 201);
  const auto flaky = site.requests_to("/flaky");
  ASSERT_EQ(flaky.size(), 2u);
  EXPECT_TRUE(flaky[0].body == content && flaky[1].body == content);

  // A sink that stops ends the transfer as a failure.
  put.url = site.url("/put");
  auto stopped = agent.send(put, [](std::span<const char>) { return false; });
  EXPECT_FALSE(stopped);
  // The file cannot be opened, and the error is the system's text for that.
  put.body = http::FileBody{folder.path() / "missing.wav"};
  auto missing = agent.send(put);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(HttpAgent, FailsWithTheClientsTextWhenNoAnswerComes) {
  TestSite site;
  site.script("/slow", {SiteAnswer::late(std::chrono::milliseconds(3000), 200, "late")});
  // This is the first request that agent sends, so it goes out on a fresh connection. An
  // unanswered close is then reported and not tried again.
  site.script("/dropped", {SiteAnswer::dropped()});
  site.script("/big", {{200, std::string(2000, 'b')}});
  http::AgentOptions options;
  options.collected_body_limit = 1000;
  http::Agent agent(options);
  // Changed after the first agent was built, so only the second one has the short limit. A wait of
  // 300 ms ends well before the 3000 ms answer.
  options.request_timeout = std::chrono::milliseconds(300);
  http::Agent impatient(options);  // only for the answer that comes after 3 s

  struct Case {
    http::Agent* agent;
    std::string url;
    std::string contains;
  } cases[] = {
      {&impatient, site.url("/slow"), "Operation timed out"},
      {&agent, site.url("/dropped"), "Empty reply from server"},
      {&agent, closed_url(), "Couldn't connect"},
      {&agent, site.url("/big"), "the answer is larger than 1000 bytes"},
      {&agent, "file:///etc/hostname", "Protocol \"file\" not supported"},
      {&agent, "ftp://127.0.0.1/x", "Protocol \"ftp\" not supported"},
  };
  for (const auto& c : cases) {
    auto answer = c.agent->send(get(c.url));
    ASSERT_FALSE(answer) << c.url;
    EXPECT_NE(answer.error().find(c.contains), std::string::npos) << c.url << ": " << answer.error();
  }
  // The agent still works after its failures.
  site.script("/fine", {{204, ""}});
  EXPECT_EQ(agent.send(get(site.url("/fine")))->status, 204);
}

TEST(HttpAgent, ChecksCertificatesUnlessTheRequestSaysNot) {
  TestSite site(TestSite::Scheme::https);
  site.script("/p", {{200, "secure"}});
  http::Agent agent;

  auto checked = agent.send(get(site.url("/p")));
  ASSERT_FALSE(checked) << "a self-signed certificate is refused";
  EXPECT_NE(checked.error().find("certificate"), std::string::npos) << checked.error();
  // The refusal happens in the TLS handshake, before any HTTP request is sent, so the site has
  // recorded nothing.
  EXPECT_TRUE(site.requests().empty());

  auto request = get(site.url("/p"));
  // Skipping is a property of this one request and not of the agent.
  request.certificates = http::Certificates::skip;
  auto skipped = agent.send(request);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->body, "secure");

  // The same agent checks again on its next request that asks for it, reused connection or not.
  EXPECT_FALSE(agent.send(get(site.url("/p"))));
}

TEST(HttpAgent, HearsTheAnswersHeadOnceBeforeItsBody) {
  TestSite site;
  site.script("/sized", {{200, "hello"}});
  // The head announces 5 bytes but only 2 are sent, which leaves the 3 bytes that the expected
  // error names.
  site.script("/cut", {SiteAnswer::cut(200, "hello", 2)});
  site.script("/refused", {{404, "not here"}});
  struct Case {
    std::string path;
    bool error_statuses_fail;
    std::string events;  // what the head hook and the sink heard, in order
    std::string outcome;
  } cases[] = {
      {"/sized", false, "head 200 length 5|body hello|", "200"},
      {"/cut", false, "head 200 length 5|body he|", "transfer closed with 3 bytes remaining to read"},
      {"/refused", false, "head 404 length 8|body not here|", "404"},
      {"/refused", true, "head 404 length 8|", "The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    http::AgentOptions options;
    // With this set, a 404 is a failure: the head is still heard, but its body never reaches the
    // sink.
    options.error_statuses_fail = c.error_statuses_fail;
    http::Agent agent(options);
    std::string events;
    // The empty third argument leaves out the progress hook. The sink and the head hook write into
    // one string, so the comparison covers their order as well as how often the head was heard.
    const auto answer = agent.send(
        get(site.url(c.path)),
        [&](std::span<const char> piece) {
          events += "body " + std::string(piece.data(), piece.size()) + "|";
          return true;
        },
        {},
        [&](long status, const http::Headers& headers) {
          events += "head " + std::to_string(status);
          for (const auto& [name, value] : headers)
            if (name == "Content-Length") events += " length " + value;
          events += "|";
        });
    EXPECT_EQ(events, c.events) << c.path;
    EXPECT_EQ(answer ? std::to_string(*answer) : answer.error(), c.outcome) << c.path;
  }
}

// An answer read for its status alone costs what the bound lets in, however much the host sends;
// a host that drips its answer still runs into the request's time-out, with the client's text.
TEST(HttpAgent, AnUnreadAnswerIsTakenInOnlyToItsBound) {
  TestSite site;
  // 512 shifted by 20 bits is 536,870,912 bytes, or 512 MiB, far more than socket buffers take in.
  const std::uint64_t endless = std::uint64_t{512} << 20;
  site.script("/endless", {SiteAnswer::generated(endless)});
  site.script("/small", {{201, "made"}});
  site.script("/drip", {SiteAnswer::dripped(std::chrono::milliseconds(50))});
  http::AgentOptions options;
  // A piece every 50 ms keeps the connection busy, so the limit has to cover the whole request and
  // not just silence.
  options.request_timeout = std::chrono::milliseconds(1500);
  http::Agent agent(options);

  auto endless_answer = agent.send_unread(get(site.url("/endless")));
  ASSERT_TRUE(endless_answer) << endless_answer.error();
  // The status is handed back as a success although the body was cut off at the bound.
  EXPECT_EQ(*endless_answer, 200);
  // What the system's socket buffers took beyond the bound is all the host could send.
  EXPECT_LT(site.generated_bytes_sent(), endless / 8) << "bytes sent: " << site.generated_bytes_sent();

  auto small = agent.send_unread(get(site.url("/small")));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, 201);

  auto dripped = agent.send_unread(get(site.url("/drip")));
  ASSERT_FALSE(dripped);
  EXPECT_NE(dripped.error().find("Operation timed out"), std::string::npos) << dripped.error();
  // And the agent still works.
  EXPECT_EQ(agent.send_unread(get(site.url("/small"))), 201);
}
