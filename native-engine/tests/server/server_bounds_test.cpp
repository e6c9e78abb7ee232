// Bounds on what one page can make the engine hold: the size of a text message, the values that
// error texts echo, and the texts waiting for a page that stopped reading.
#include "server/server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

#include "server/connections.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace {

using test_support::eventually;
using test_support::local_dev;
using test_support::Page;
using test_support::ServedEngine;
namespace websocket = boost::beast::websocket;

constexpr std::size_t largest_text = 32 * 1'048'576;

const std::string cut = std::string(64, 'x') + "…";  // how a long value of x's is echoed

// A text past the bound is read past, never held, and refused like any text that does not read:
// the page stays, and so does what it holds.
TEST(Serving, ATextPastItsBoundIsRefusedAndThePageStays) {
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  struct Case {
    std::size_t size;
    std::string refusal;
  };
  const Case cases[] = {
      {largest_text, "Not understood: expected value at line 1 column 1"},
      {largest_text + 1, "Not understood: text of 33554433 bytes is too large to read"},
      {largest_text + 2'097'153, "Not understood: text of 35651585 bytes is too large to read"},
  };
  // Replies are read by their whole text: the engine's own errors (a missing output) may come too.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(page.send(std::string(c.size, 'x')));
    const bool refused = page.read_first({R"({"type":"error","message":")" + c.refusal + R"("})"}).size() == 1;
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused) << c.size;
    EXPECT_NE(log.find("[server] " + c.refusal + " · " + std::string(160, 'x') + "\n"), std::string::npos) << log.substr(0, 500);
  }
  ASSERT_TRUE(page.send(R"({"type":"fetchTake","id":"take-9"})"));
  EXPECT_EQ(page.read_first({R"({"type":"error","message":"No take take-9"})"}).size(), 1u);
  EXPECT_EQ(served.shared().pages.connections->list().size(), 1u);
}

TEST(Serving, ErrorTextsEchoOnlyAShortPrefixOfWhatThePageSent) {
  ServedEngine served(local_dev());
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  const std::string huge(1'000'000, 'x');
  struct Case {
    std::string sent;
    std::string reply;  // how the reply starts
  };
  const std::string error = R"({"type":"error","message":")";
  const std::string ticket = R"(","uploadUrl":"https://store/u","progressUrl":"https://a.test/p",)"
                             R"("finishUrl":"https://a.test/f","failUrl":"https://a.test/x"}})";
  const Case cases[] = {
      {R"({"type":"fetchTake","id":")" + huge + R"("})", error + "No take " + cut + "\"}"},
      {R"({"type":"setPreset","name":")" + huge + R"("})", error + "No preset \\\"" + cut + "\\\""},
      {R"({"type":"pluginParams","key":")" + huge + R"("})", error + "No plugin " + cut + " in the project"},
      {R"({"type":")" + huge + R"("})", error + "Not understood: unknown variant `" + cut + "`, expected one of "},
      {R"({"type":"setBuffer","frames":")" + huge + R"("})", error + "Not understood: invalid type: string \\\"" + cut + "\\\""},
      {R"({"type":"runJob","job":{"id":"j","kind":")" + huge + ticket,
       R"({"type":"job","id":"j","state":"failed","error":"This Orvalune app cannot do \")" + cut + R"(\" jobs yet."})"},
  };
  // Each reply is told by its start: the engine's own errors (a missing output) may come between.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    ASSERT_TRUE(page.send(c.sent));
    auto replies = page.read_first({c.reply});
    ASSERT_EQ(replies.size(), 1u) << c.reply;
    EXPECT_LT(replies[c.reply].size(), 1000u);
  }
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_LT(log.size(), 2000u) << log.substr(0, 300);
}

// A page whose socket takes nothing more is let go once enough waits for it; a page that reads
// goes on getting everything, stats included.
TEST(Serving, APageThatStopsReadingIsDisconnectedAndTheOthersGoOn) {
  ServedEngine served(local_dev());
  Page reader(served.port());
  ASSERT_TRUE(reader.open());
  ASSERT_TRUE(reader.read_type("hello"));

  // The stalled page: a tiny receive buffer, and after its hello it reads nothing.
  boost::asio::io_context context;
  websocket::stream<boost::asio::ip::tcp::socket> stalled(context);
  auto& socket = stalled.next_layer();
  socket.open(boost::asio::ip::tcp::v4());
  const int small = 4096;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), served.port()});
  stalled.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(boost::beast::http::field::origin, test_support::local_dev_origin); }));
  stalled.handshake("127.0.0.1", "/");
  boost::beast::flat_buffer greeting;
  stalled.read(greeting);
  ASSERT_TRUE(eventually([&] { return served.shared().pages.connections->list().size() == 2; }));
  const auto stalled_id = served.shared().pages.connections->list().back().id;  // ids grow: the later page

  // Large texts for every page, each read whole by the reading page before the next.
  const std::string large(1'000'000, 'y');
  auto stalled_listed = [&] {
    for (const auto& page : served.shared().pages.connections->list())
      if (page.id == stalled_id) return true;
    return false;
  };
  testing::internal::CaptureStdout();
  for (int sent = 0; sent < 64 && stalled_listed(); ++sent) {
    served.shared().pages.notify({native_engine::protocol::ServerMessage::Error{large}});
    bool seen = false;
    while (!seen) {
      const auto text = reader.read();
      ASSERT_TRUE(text);
      seen = text->size() > large.size();
    }
  }
  const auto log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(eventually([&] { return !stalled_listed(); }));
  const auto dropped = "[server] page " + std::to_string(stalled_id) + " does not read what it is sent: it is disconnected";
  EXPECT_NE(log.find(dropped), std::string::npos) << log.substr(0, 500);
  ASSERT_EQ(served.shared().pages.connections->list().size(), 1u);
  EXPECT_TRUE(reader.read_type("stats"));
}

}  // namespace
