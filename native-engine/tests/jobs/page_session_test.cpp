// The render-page session: finding and starting the browser, the page URL, the one connection
// from the render page (Debian's chromium on the tests' own page, served over HTTPS on localhost),
// and the reading of the page's messages.
#include "jobs/page_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "jobs/browser.hpp"
#include "jobs/temp_file.hpp"
#include "render_rig.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace {

using native_engine::video::PageMessage;
using native_engine::video::PageSession;
using native_engine::video::SessionLimits;
using native_engine::jobs::TempDir;

// The variable overrides the search in both directions: a path where nothing exists gives no
// browser at all, and a path that exists is returned as it stands.
TEST(ChromePath, OrvaluneChromeIsTheAnswerOnlyWhereSomethingIs) {
  {
    test_support::ScopedEnv chrome("ORVALUNE_CHROME", "/nowhere/chrome");
    EXPECT_FALSE(native_engine::video::chrome_path()) << "no search follows, even with chromium installed";
  }
  // A shell is no browser, so this also shows that the path is only looked up and not tried out.
  test_support::ScopedEnv chrome("ORVALUNE_CHROME", "/bin/sh");
  EXPECT_EQ(native_engine::video::chrome_path(), std::filesystem::path("/bin/sh"));
}

TEST(BrowserArgs, AreTheHeadlessFlagsInOrderWithTheCertificateFlagOnlyForLocalSites) {
  const std::vector<std::string> common = {
      "--headless=new",
      "--user-data-dir=/tmp/job/profile",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--enable-unsafe-webgpu",
      "--ignore-gpu-blocklist",
      "--autoplay-policy=no-user-gesture-required",
      "--mute-audio",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--disable-features=LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets",
  };
  struct Case {
    std::string url;
    bool local;
  };
  for (const auto& [url, local] : std::vector<Case>{{"https://localhost:5173/r?ws=ws://127.0.0.1:9", true},
                                                     {"http://studio.test/r?ws=ws://127.0.0.1:9", true},
                                                     {"https://orvalune.com/r?ws=ws://127.0.0.1:9", false},
                                                     {"https://user@localhost/r?ws=ws://127.0.0.1:9", false}}) {
    // A fresh copy for each URL, so a flag added for a local one does not carry over to the next.
    auto expected = common;
    if (local) expected.push_back("--ignore-certificate-errors");
    expected.push_back(url);
    EXPECT_EQ(native_engine::video::browser_args(url, "/tmp/job/profile"), expected) << url;
  }
}

TEST(PageUrl, GetsTheSocketAddressAfterAQuestionMarkOrAnAmpersand) {
  using native_engine::video::page_url_for;
  // Without a question mark the parameter starts the query; with one, as in the next check, it is
  // joined by an ampersand.
  EXPECT_EQ(page_url_for("https://orvalune.com/render", 4100), "https://orvalune.com/render?ws=ws://127.0.0.1:4100");
  EXPECT_EQ(page_url_for("https://orvalune.com/render?p=1", 4100),
            "https://orvalune.com/render?p=1&ws=ws://127.0.0.1:4100");
  EXPECT_EQ(page_url_for("https://orvalune.com/r#a?b", 7), "https://orvalune.com/r#a?b&ws=ws://127.0.0.1:7")
      << "a \"?\" anywhere counts, and the parameter goes at the very end";
  EXPECT_EQ(native_engine::video::origin_of("https://localhost:8443/render?x"), "https://localhost:8443");
  EXPECT_EQ(native_engine::video::origin_of("https://orvalune.com"), "https://orvalune.com");
  // Text without a scheme has no origin and gives an empty string, not an error.
  EXPECT_EQ(native_engine::video::origin_of("render"), "");
  // The user name and the path go, the scheme and host become lower case, and 443 is dropped as
  // the default port of https. 8443 above is kept because it is not the default.
  EXPECT_EQ(native_engine::video::origin_of("HTTPS://user@Studio.Orvalune.com:443/r"), "https://studio.orvalune.com")
      << "as a browser names it";
  EXPECT_EQ(native_engine::video::origin_of("http://localhost:80"), "http://localhost");
}

TEST(PageText, ReadsTheTypeAndTurnsErrorsIntoTexts) {
  using native_engine::video::page_text;
  // `page_text` returns either the message or an error text. A message of type "error" comes back
  // as the error, so callers handle it on the same path as unreadable JSON.
  EXPECT_EQ(page_text(R"({"type":"progress","progress":3})")->type, "progress");
  EXPECT_EQ(page_text(R"({"type":5})")->type, "") << "a type that is not a string is ignored by every job";
  // Valid JSON that is not an object is no error either; it reads as a message with an empty type.
  EXPECT_EQ(page_text("[1,2]")->type, "");
  // A missing reason and one that is not a string give the same text, so the failure always has
  // something to show.
  EXPECT_EQ(page_text(R"({"type":"error"})").error(), "the render page failed: no reason given");
  EXPECT_EQ(page_text(R"({"type":"error","error":7})").error(), "the render page failed: no reason given");
  EXPECT_EQ(page_text(R"({"type":"error","error":"no WebGPU"})").error(), "the render page failed: no WebGPU");
  // Only the beginning is compared, because the parser's own wording follows in the parentheses.
  EXPECT_TRUE(page_text("{nope").error().starts_with("the render page sent nonsense (")) << page_text("{nope").error();

  // One message with a good and a bad value of each sort: the bad ones read as absent, and the
  // message as a whole is still accepted.
  auto stem = page_text(R"({"type":"stem","index":2.0,"count":-1,"lane":"a","name":4})");
  ASSERT_TRUE(stem);
  EXPECT_FALSE(native_engine::video::count_member(stem->message(), "index")) << "2.0 is not an integer";
  // A count cannot be negative, so -1 is treated like a missing member.
  EXPECT_FALSE(native_engine::video::count_member(stem->message(), "count"));
  EXPECT_EQ(native_engine::video::text_member(stem->message(), "lane"), "a");
  EXPECT_FALSE(native_engine::video::text_member(stem->message(), "name"));
}

TEST(StartHeader, ReadsTheFormatFromTheMessageItself) {
  using native_engine::video::StartHeader;
  // The parsed document ends with the lambda, so the header returned must hold its own values. The
  // parse result is dereferenced unchecked, which means every text here has to be valid JSON.
  auto read = [](std::string_view text) {
    auto document = native_engine::wire::parse(text);
    return native_engine::wire::read<StartHeader>(document->root());
  };
  // `frames` and `audio` may be left out and then read as 0 and false. The unknown `type` member
  // does not disturb the reading.
  EXPECT_EQ(read(R"({"type":"start","width":640,"height":360,"fps":30})"), (StartHeader{640, 360, 30, 0, false}));
  // The frame rate may be a fraction below 1: 12 pictures at 0.4 a second last 30 seconds.
  EXPECT_EQ(read(R"({"type":"start","width":8,"height":8,"fps":0.4,"frames":12,"audio":true})"),
            (StartHeader{8, 8, 0.4, 12, true}));
  EXPECT_EQ(read(R"({"type":"start","width":640,"height":360})").error(), "missing field `fps`");
  // A repeated field is refused even when both values agree, so the result never depends on which
  // of the two a parser would pick.
  EXPECT_NE(read(R"({"width":640,"width":640,"height":360,"fps":1})").error().find("duplicate field `width`"),
            std::string::npos);
  EXPECT_FALSE(read(R"({"width":-1,"height":360,"fps":1})"));
  // A number in quotes is not converted.
  EXPECT_FALSE(read(R"({"width":640,"height":360,"fps":"30"})"));
}

// ---- sessions ----

struct SessionRig {
  render_rig::Site site;
  std::optional<TempDir> folder = *TempDir::make("session");
  SessionLimits limits;

  // Reads `limits` and the folder at the time of the call, so one test can change the limits and
  // open again with the same rig.
  std::expected<PageSession, std::string> open(const std::string& query,
                                               const std::filesystem::path& browser = render_rig::chrome_wrapper()) {
    return PageSession::open(browser, site.page(query), folder->path(), limits);
  }
};

// A program that stands in for the browser: writes its arguments, one a line, to `file` and then
// runs `then`.
std::filesystem::path fake_browser(const std::filesystem::path& folder, const std::filesystem::path& file,
                                   const std::string& then) {
  const auto script = folder / "fake-browser";
  // The arguments go to a ".part" file that is then renamed, so a test waiting for `file` to
  // appear never reads half a list. The stream is a temporary, closed at the end of this statement
  // and thus before the script is run.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << file.string() << ".part\nmv "
                        << file.string() << ".part " << file.string() << "\n" << then << "\n";
  // The file is created without execute permission, and the script could not be started without
  // it.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// A file that cannot be opened gives an empty list, so callers check the size before they index.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::uint16_t port_in(const std::string& page_url) {
  return static_cast<std::uint16_t>(std::stoi(page_url.substr(page_url.rfind(':') + 1)));
}

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// A WebSocket client with the given Origin: the answer's status, or 0 when it could not connect.
struct Client {
  // The context is never run, since all calls here are synchronous. It must be declared before
  // `ws`, which is built on it.
  net::io_context context;
  websocket::stream<net::ip::tcp::socket> ws{context};
  boost::beast::error_code error;

  unsigned connect(std::uint16_t port, const std::string& origin) {
    ws.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port}, error);
    if (error) return 0;
    // Must be set before the handshake, because the decorator edits the request as it is sent.
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(boost::beast::http::field::origin, origin); }));
    websocket::response_type answer;
    // A refusal sets `error` but still fills in the answer, so the status is returned without
    // looking at the error: 403 for a refusal, 101 for an accepted upgrade.
    ws.handshake(answer, "127.0.0.1", "/", error);
    return answer.result_int();
  }
};

TEST(PageSession, TakesOnlyTheRenderPagesOriginAndNoSecondConnection) {
  SessionRig rig;
  const auto args = rig.folder->path() / "args";
  const auto browser = fake_browser(rig.folder->path(), args, "sleep 60");
  std::promise<unsigned> stranger, page;
  std::promise<void> finished;
  auto stranger_answer = stranger.get_future();
  auto page_answer = page.get_future();
  std::thread peers([&] {
    // If the browser never wrote its arguments, both promises still get a value. Otherwise the
    // test would throw on a broken promise instead of reporting a wrong status.
    if (!test_support::eventually([&] { return std::filesystem::exists(args); })) {
      stranger.set_value(0);
      page.set_value(0);
      return;
    }
    // The port is chosen while the session opens, and the browser's last argument is where the
    // thread can learn it.
    const auto port = port_in(lines_of(args).back());
    Client foreign;
    // The stranger goes first, so the accepted connection after it proves that a refusal does not
    // end the listening.
    stranger.set_value(foreign.connect(port, "https://evil.example"));
    Client real;
    page.set_value(real.connect(port, rig.site.origin()));
    real.ws.text(true);
    real.ws.write(net::buffer(std::string(R"({"type":"hello"})")), real.error);
    // Leaving the lambda would destroy `real` and drop the connection.
    finished.get_future().wait();  // the page stays until the test has read it
  });
  testing::internal::CaptureStderr();
  auto session = rig.open("mode=none", browser);
  const auto log = testing::internal::GetCapturedStderr();
  // Runs on every way out, including a failed assertion; destroying a thread that is still
  // joinable would end the whole program. The promise must be set before the join, or the thread
  // would wait forever.
  struct Joined {
    std::promise<void>& finished;
    std::thread& thread;
    ~Joined() {
      finished.set_value();
      thread.join();
    }
  } joined{finished, peers};
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(stranger_answer.get(), 403u) << "a stranger is refused and the session goes on listening";
  EXPECT_EQ(page_answer.get(), 101u);
  EXPECT_NE(log.find("[browser] a connection to the render port was refused · its origin \"https://evil.example\""),
            std::string::npos)
      << log;

  // What the browser was really started with, as opposed to the list `browser_args` returns.
  const auto given = lines_of(args);
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given.front(), "--headless=new");
  EXPECT_EQ(given[1], "--user-data-dir=" + (rig.folder->path() / "profile").string());
  EXPECT_EQ(given[given.size() - 2], "--ignore-certificate-errors");
  // The page's URL already has a query, so the socket address is joined with an ampersand. The
  // port varies and is left out of the comparison.
  EXPECT_TRUE(given.back().starts_with(rig.site.page("mode=none") + "&ws=ws://127.0.0.1:")) << given.back();

  Client second;
  // Even the right origin gets 0, meaning the TCP connection itself failed: one page is taken and
  // the port is closed after it.
  EXPECT_EQ(second.connect(port_in(given.back()), rig.site.origin()), 0u) << "the listener is closed";

  // The message was sent while nobody was reading, and it is still delivered. The argument says
  // what is being waited for and is used in the error texts.
  auto hello = session->next("the mix");
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->kind, PageMessage::Kind::text);
  EXPECT_EQ(hello->bytes, R"({"type":"hello"})");
}

// The loopback TCP connections whose local end is at `port`: the remote port with the state's
// code of /proc/net/tcp ("01" established, "06" TIME-WAIT, ...).
std::vector<std::pair<unsigned, std::string>> connections_at(std::uint16_t port) {
  std::vector<std::pair<unsigned, std::string>> found;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Without this the heading would be parsed as a connection, and `stoul` would throw on its
  // words.
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Addresses are written as hexadecimal address:port, so port 4100 appears as 1004. A loopback
    // connection has a row for each end; comparing the local port keeps the engine's end and
    // leaves out the browser's.
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    found.emplace_back(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16), state);
  }
  return found;
}

// A stand-in browser that is the page itself: from bash it writes its last argument (the page
// URL) to `url_file`, opens the WebSocket to the port in it with the render page's origin, reads
// the answer, says so in `url_file` + ".read" and then sleeps holding the connection.
std::filesystem::path connecting_browser(const std::filesystem::path& folder, const std::filesystem::path& url_file,
                                         const std::string& origin) {
  // Needs bash, because /dev/tcp is a feature of its redirections and not a real file. The empty
  // `for` loop leaves the last argument in `url`, and `${url##*:}` cuts it down to the port.
  const auto script = folder / "connecting-browser";
  // The read loop stops at the line holding only a carriage return, which ends the answer's
  // headers. `exec sleep` replaces the shell but inherits descriptor 3, so the connection stays
  // open for as long as the process lives.
  std::ofstream(script) << "#!/bin/bash\n"
                           "for url; do :; done\n"
                           "echo \"$url\" > '" << url_file.string() << "'\n"
                           "exec 3<>/dev/tcp/127.0.0.1/${url##*:} || exit 1\n"
                           "printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\nOrigin: "
                        << origin
                        << "\\r\\n\\r\\n' >&3\n"
                           "while IFS= read -r line <&3 && [ \"$line\" != $'\\r' ]; do :; done\n"
                           ": > '" << url_file.string() << ".read'\n"
                           "exec sleep 60\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// Ending a session closes the page's connection while the browser still runs: the side that
// closes a TCP connection first is the one left holding it in TIME-WAIT.
TEST(PageSession, EndingClosesThePagesConnectionBeforeTheBrowserEnds) {
  SessionRig rig;
  const auto url_file = rig.folder->path() / "url";
  // An optional, so the session can be ended in the middle of the test and the connection table
  // read afterwards.
  std::optional<PageSession> session;
  {
    auto opened = rig.open("mode=none", connecting_browser(rig.folder->path(), url_file, rig.site.origin()));
    ASSERT_TRUE(opened) << opened.error();
    session.emplace(std::move(*opened));
  }
  // Bytes the stand-in had not read when it is killed would make its end reset the connection.
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(url_file.string() + ".read"); }))
      << "the stand-in read the engine's answer";
  // The script writes the URL before it creates the ".read" file, so the line is complete by now.
  const auto url = lines_of(url_file);
  ASSERT_EQ(url.size(), 1u);
  const auto port = port_in(url[0]);
  const auto open = connections_at(port);
  // A listener still open on this port would show up as a second row, so this also requires that
  // it is closed.
  ASSERT_EQ(open.size(), 1u) << "the page's one connection";
  ASSERT_EQ(open[0].second, "01");

  // Destroying the session is the step under test; the table is compared before and after it.
  session.reset();
  EXPECT_TRUE(render_rig::nothing_left_running());
  const auto ended = connections_at(port);
  // Had the browser's end closed first, TIME-WAIT would be held under the browser's local port and
  // this list would not contain it.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, open[0].first) << "the same connection";
  EXPECT_EQ(ended[0].second, "06") << "the engine's end was closed first (TIME-WAIT)";
}

// Three ways to fail before a page connects, each with its own text: the browser exits, the page
// stays away, or the program cannot be started.
TEST(PageSession, ABrowserThatEndsAtOnceOrAPageThatNeverConnectsEndTheWait) {
  SessionRig rig;
  rig.limits.connect = std::chrono::minutes(5);  // only the browser's end can stop this wait
  auto closed = rig.open("mode=none", "/bin/true");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "the hidden browser closed before the render started");

  // Short, because this time the browser keeps running for a minute and the limit is the only
  // thing that ends the wait.
  rig.limits.connect = std::chrono::milliseconds(300);
  const auto args = rig.folder->path() / "args";
  auto silent = rig.open("mode=none", fake_browser(rig.folder->path(), args, "sleep 60"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the render page did not start (the project may not load in the hidden browser)");
  EXPECT_TRUE(render_rig::nothing_left_running()) << "the browser was killed with the failure";

  // The system's reason follows in the parentheses, so only the beginning of the text is compared.
  auto missing = rig.open("mode=none", rig.folder->path() / "no-browser");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("the hidden browser did not start (")) << missing.error();
}

TEST(PageSession, ChromiumDrawsTheTestPageAndAClosingMessageReadsAsTheEnd) {
  SessionRig rig;
  std::optional<PageSession> session;
  {
    auto opened = rig.open("mode=close");
    ASSERT_TRUE(opened) << opened.error();
    session.emplace(std::move(*opened));
  }
  // A message whose type is a number is handed over like any other: the session passes on what the
  // page sent and leaves the choosing to the jobs.
  auto ignored = session->next("frame 0");
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_EQ(ignored->bytes, R"({"type":5})");
  auto hello = session->next("frame 0");
  ASSERT_TRUE(hello) << hello.error();
  // The page repeats the socket address it was given, which shows that the parameter reached it
  // through the real browser.
  EXPECT_NE(hello->bytes.find("ws://127.0.0.1:"), std::string::npos) << hello->bytes;
  auto closed = session->next("frame 0");
  // A proper closing handshake is a message of its own kind, not an error. 1000 is the WebSocket
  // code for a normal closure.
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->kind, PageMessage::Kind::close);
  EXPECT_EQ(closed->close_code, 1000);
  EXPECT_EQ(closed->close_reason, "done");
  // Shows that the process search does find this browser, so the empty result after the reset
  // means something.
  EXPECT_FALSE(render_rig::leftover_processes().empty()) << "the browser runs while the session lives";
  session.reset();
  EXPECT_TRUE(render_rig::nothing_left_running()) << "the whole browser ended with the session";
}

TEST(PageSession, APageThatFallsSilentAfterTwelvePicturesStoppedSending) {
  SessionRig rig;
  // Applies to each wait for a message, and must leave a slow machine enough time between two
  // pictures.
  rig.limits.silence = std::chrono::seconds(5);
  auto session = rig.open("mode=silent&n=12&w=32&h=16");
  ASSERT_TRUE(session) << session.error();
  auto start = session->next("frame 0");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->kind, PageMessage::Kind::text);
  int pictures = 0;
  while (true) {
    // The index of the next picture equals the number already received, so after pictures 0 to 11
    // the wait is for "frame 12", the number in the expected error.
    auto message = session->next("frame " + std::to_string(pictures));
    if (!message) {
      EXPECT_EQ(message.error(), "the render page stopped sending after frame 12");
      break;
    }
    ASSERT_EQ(message->kind, PageMessage::Kind::binary);
    // 32 × 16 = 512 bytes of brightness and two colour planes of 128 bytes each make 768, with no
    // header around them.
    EXPECT_EQ(message->bytes.size(), 32u * 16 * 3 / 2) << "one raw YUV 4:2:0 picture";
    ++pictures;
  }
  EXPECT_EQ(pictures, 12);
}

TEST(PageSession, ADroppedConnectionIsAnErrorNotTheEnd) {
  SessionRig rig;
  // The page announces a start and sends no pictures, so the connection stays open and idle.
  auto session = rig.open("mode=silent&n=0");
  ASSERT_TRUE(session) << session.error();
  // Read first, so nothing is queued and the next call can only report the lost connection.
  auto start = session->next("frame 0");
  ASSERT_TRUE(start) << start.error();
  // A negative number signals the whole process group, so the browser's helper processes go too.
  // SIGKILL cannot be caught, which leaves the browser no chance to send a closing message.
  ASSERT_EQ(::kill(-session->browser_group(), SIGKILL), 0);  // the page goes without a closing handshake
  auto dropped = session->next("frame 0");
  // A job can thus tell a page that finished from one that broke off: here there is an error, not
  // a message of kind `close`.
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("the render page closed the stream after frame 0 (")) << dropped.error();
}

}  // namespace
