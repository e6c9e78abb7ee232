// Bounds on what one page can make the engine hold: the size of a text message, the values that
// error texts echo, the texts waiting for a page that stopped reading, the output reopens a burst
// of requests costs, and the memory a project's player may hold.
#include "server/server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "audio/audio.hpp"
#include "server/connections.hpp"
#include "project/player/player_memory.hpp"
#include "support/engine_taps.hpp"
#include "support/heap_peak.hpp"
#include "support/project_spec.hpp"
#include "support/jack_server.hpp"
#include "support/scoped_env.hpp"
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

// Browsers send the cookies they hold for 127.0.0.1 with the handshake: up to 64 KiB of headers
// are taken; more is refused, with a line that says why.
TEST(Serving, TheHandshakeTakesHeadersUpTo64KiBAndSaysWhenItRefusesMore) {
  ServedEngine served(local_dev());
  test_support::PageHeaders large;
  large.cookies = {"session=" + std::string(60 * 1024, 'c')};
  Page admitted(served.port(), large);
  ASSERT_TRUE(admitted.open()) << admitted.error().message();
  EXPECT_TRUE(admitted.read_type("hello"));

  testing::internal::CaptureStderr();
  test_support::PageHeaders larger;
  larger.cookies = {"session=" + std::string(35 * 1024, 'c'), "theme=" + std::string(35 * 1024, 't')};
  Page refused(served.port(), larger);
  EXPECT_FALSE(refused.open());  // the engine said why before it closed the connection
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.contains("[server] a page's handshake was refused: its headers are larger than 64 KiB\n"))
      << log.substr(0, 500);
  EXPECT_EQ(served.shared().pages.connections->list().size(), 1u);
}

// A page that reads, even slowly, keeps its sends moving: bursts of large texts that pile up
// behind a send never cost it its connection.
TEST(Serving, APageThatReadsStaysThroughBurstsOfLargeTexts) {
  ServedEngine served(local_dev());
  boost::asio::io_context context;
  websocket::stream<boost::asio::ip::tcp::socket> slow(context);
  auto& socket = slow.next_layer();
  socket.open(boost::asio::ip::tcp::v4());
  const int small = 16384;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), served.port()});
  slow.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(boost::beast::http::field::origin, test_support::local_dev_origin); }));
  slow.handshake("127.0.0.1", "/");
  slow.read_message_max(0);
  // Reads one message in pieces of at most 64 KiB with a short pause after each; its size.
  const auto read_slowly = [&] {
    boost::beast::flat_buffer buffer;
    std::size_t size = 0;
    do {
      size += slow.read_some(buffer, 65536);
      buffer.consume(buffer.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (!slow.is_message_done());
    return size;
  };
  read_slowly();  // hello
  ASSERT_TRUE(eventually([&] { return served.shared().pages.connections->list().size() == 1; }));

  const std::string large(3'000'000, 'b');  // three of them waiting pass the 8 MiB
  testing::internal::CaptureStdout();
  for (int burst = 0; burst < 2; ++burst) {
    for (int text = 0; text < 4; ++text) served.shared().pages.notify({native_engine::protocol::ServerMessage::Error{large}});
    for (int got = 0; got < 4;)
      if (read_slowly() > large.size()) ++got;
  }
  const auto log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("does not read what it is sent"), std::string::npos) << log.substr(0, 500);
  EXPECT_EQ(served.shared().pages.connections->list().size(), 1u);
  boost::beast::flat_buffer next;
  boost::system::error_code error;
  slow.read(next, error);
  EXPECT_FALSE(error) << error.message();
}

// A page whose socket takes nothing more is let go once enough waits for it and its send has not
// moved for a while (10 s); a page that reads goes on getting everything, stats included.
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
  for (int sent = 0; sent < 12; ++sent) {
    served.shared().pages.notify({native_engine::protocol::ServerMessage::Error{large}});
    bool seen = false;
    while (!seen) {
      const auto text = reader.read();
      ASSERT_TRUE(text);
      seen = text->size() > large.size();
    }
  }
  // The reading page goes on getting its stats meanwhile.
  for (int stats = 0; stats < 5; ++stats) EXPECT_TRUE(reader.read_type("stats"));
  EXPECT_TRUE(eventually([&] { return !stalled_listed(); }, std::chrono::seconds(60)));
  const auto log = testing::internal::GetCapturedStdout();
  const auto dropped = "[server] page " + std::to_string(stalled_id) + " does not read what it is sent: it is disconnected";
  EXPECT_NE(log.find(dropped), std::string::npos) << log.substr(0, 500);
  ASSERT_EQ(served.shared().pages.connections->list().size(), 1u);
  EXPECT_TRUE(reader.read_type("stats"));
}

}  // namespace

// A buffer slider dragged sends a burst of setBuffer. While the host reopens the output for the
// first (here held at the audio state, as a slow device holds it), the rest wait, and only the
// newest of them is served: at most two reopens, not a second of silence per step.
TEST(Serving, ABurstOfBufferChangesCostsAtMostTwoReopens) {
  using Open = native_engine::audio::HostRequest::OpenOutput;
  test_support::JackServer jack(48000, 256);
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  ASSERT_TRUE(eventually([&] { return !(*served.shared().audio.info->lock())->device.empty(); }));
  Page page(served.port());
  ASSERT_TRUE(page.open() && page.read_type("hello"));
  const auto before = served.requests_served().size();
  {
    test_support::HeldAudio held(served.shared());
    ASSERT_TRUE(held.held());
    for (int frames = 100; frames < 200; ++frames)
      ASSERT_TRUE(page.send(R"({"type":"setBuffer","frames":)" + std::to_string(frames) + "}"));
    // Messages of one page are handled in order: once this is answered, every request was sent.
    ASSERT_TRUE(page.send(R"({"type":"setPreset","name":"Keys"})"));
    ASSERT_EQ(page.read_first({R"({"type":"error","message":"No preset \"Keys\""})"}).size(), 1u);
  }
  std::vector<Open> opens;
  ASSERT_TRUE(eventually([&] {
    const auto served_now = served.requests_served();
    opens.clear();
    for (auto i = before; i < served_now.size(); ++i)
      if (const auto* open = std::get_if<Open>(&served_now[i].kind)) opens.push_back(*open);
    return !opens.empty() && opens.back().frames == 199;
  }));
  EXPECT_LE(opens.size(), 2u);
}

// A document whose player would hold more than the engine gives a project is refused before
// anything is built: the stored project, its owner and the player that plays stay as they were.
TEST(Serving, AProjectPastTheMemoryBudgetIsRefusedAndTheOneThatPlaysStays) {
  test_support::ScopedEnv budget("ORVALUNE_ENGINE_PROJECT_MEMORY", "64");
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  auto& project = served.shared().project;
  Page owner(served.port());
  ASSERT_TRUE(owner.open() && owner.read_type("hello"));
  const std::string lane = R"({"id":"a","gain":1,"pan":0,"mute":false,"solo":false)";
  ASSERT_TRUE(owner.send(R"({"type":"setProject","project":{"lanes":[)" + lane + "}]}}"));
  ASSERT_TRUE(eventually([&] { return project.generation.load() == 1 && !project.rebuilding.load(); }));
  const auto owned_by = project.owner.load();

  Page other(served.port());
  ASSERT_TRUE(other.open() && other.read_type("hello"));
  std::string reverbs;
  for (int i = 0; i < 20; ++i)
    reverbs += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) +
               R"(","type":"reverb","enabled":true,"params":{"decaySeconds":12}})";
  ASSERT_TRUE(other.send(R"({"type":"setProject","project":{"lanes":[)" + lane + R"(,"inserts":[)" + reverbs + "]}]}}"));
  EXPECT_EQ(other.read_first({R"x({"type":"error","message":"The project needs more memory than the engine gives a project (64 MiB)"})x"})
                .size(),
            1u);
  EXPECT_TRUE((*project.document.lock())->value().lanes[0].inserts.empty());
  EXPECT_EQ(project.owner.load(), owned_by);
  EXPECT_EQ(project.generation.load(), 1u);  // no build was started

  // Two of those reverbs fit at 48 kHz; once the output runs at twice that, a rebuild leaves the
  // player that plays in place.
  const std::string two = reverbs.substr(0, reverbs.find(R"(,{"id":"r2")"));
  ASSERT_TRUE(owner.send(R"({"type":"setProject","project":{"lanes":[)" + lane + R"(,"inserts":[)" + two + "]}]}}"));
  ASSERT_TRUE(eventually([&] { return project.generation.load() == 2 && !project.rebuilding.load(); }))
      << "generation " << project.generation.load() << (project.rebuilding.load() ? ", still building" : "");
  const auto handed = (*project.updates.lock())->size();
  (*served.shared().audio.sound->current.lock())->rate = 96000;
  testing::internal::CaptureStderr();
  project.rebuild();
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.contains("[server] The project needs more memory than the engine gives a project (64 MiB) — the "
                           "project is not built again\n"))
      << log;
  EXPECT_EQ((*project.updates.lock())->size(), handed);
}

// A mix update whose insert chains would take the player past the budget is answered as a
// setProject past it is: the page hears the refusal, nothing of the mix is stored or sent, and no
// build starts, so the engine never holds what it refused. One that fits goes on as before.
TEST(Serving, AMixPastTheMemoryBudgetIsRefusedBeforeAnythingIsBuilt) {
  test_support::ScopedEnv budget("ORVALUNE_ENGINE_PROJECT_MEMORY", "64");
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  auto& project = served.shared().project;
  Page owner(served.port());
  ASSERT_TRUE(owner.open() && owner.read_type("hello"));
  const std::string lane = R"({"id":"a","gain":1,"pan":0,"mute":false,"solo":false)";
  ASSERT_TRUE(owner.send(R"({"type":"setProject","project":{"lanes":[)" + lane + "}]}}"));
  ASSERT_TRUE(eventually([&] { return project.generation.load() == 1 && !project.rebuilding.load(); }));
  const auto reverbs = [](int count) {
    std::string list;
    for (int i = 0; i < count; ++i)
      list += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) +
              R"(","type":"reverb","enabled":true,"params":{"decaySeconds":12}})";
    return list;
  };
  struct Case {
    const char* what;
    std::string mix;
  } refused[] = {
      {"the master chain", R"({"type":"setMix","master":0.5,"lanes":[],"masterInserts":[)" + reverbs(600) + "]}"},
      {"a lane's chain", R"({"type":"setMix","master":0.5,"lanes":[)" + lane + R"(,"sends":{},"inserts":[)" + reverbs(600) +
                             "]}]}"},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(owner.send(c.mix)) << c.what;
    EXPECT_EQ(
        owner.read_first({R"x({"type":"error","message":"The project needs more memory than the engine gives a project (64 MiB)"})x"})
            .size(),
        1u)
        << c.what;
    const auto& stored = (*project.document.lock())->value();
    EXPECT_TRUE(stored.master_inserts.empty()) << c.what;
    EXPECT_TRUE(stored.lanes[0].inserts.empty()) << c.what;
    EXPECT_EQ(project.generation.load(), 1u) << c.what << ": no build was started";
  }

  // Two of them fit: stored, and built.
  ASSERT_TRUE(owner.send(R"({"type":"setMix","master":0.5,"lanes":[],"masterInserts":[)" + reverbs(2) + "]}"));
  ASSERT_TRUE(eventually([&] { return project.generation.load() == 2 && !project.rebuilding.load(); }));
  EXPECT_EQ((*project.document.lock())->value().master_inserts.size(), 2u);
}

// What the engine takes for a project on its way in (the page's text read, the document stored,
// the player built and handed over) stays within the estimate that admitted it, beside the text
// itself and its parse: the budget bounds the engine, not only the build.
TEST(Serving, AnAcceptedProjectTakesNoMoreThanItsEstimateOnItsWayIn) {
  if (!test_support::HeapPeak::counts()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  auto& project = served.shared().project;
  Page owner(served.port());
  ASSERT_TRUE(owner.open() && owner.read_type("hello"));
  const auto lanes = [](int count, const std::string& inserts) {
    std::string list;
    for (int i = 0; i < count; ++i)
      list += (i ? "," : "") + std::string(R"({"id":"l)") + std::to_string(i) +
              R"(","gain":1,"pan":0,"mute":false,"solo":false,"notes":[{"pitch":60,"velocity":90,"on":0,"off":0.5}],"inserts":[)" +
              inserts + "]}";
    return R"({"type":"setProject","project":{"lanes":[)" + list + "]}}";
  };
  const std::string delay = R"({"id":"d","type":"delay","enabled":true,"params":{}})";
  const std::string reverb = R"({"id":"r","type":"reverb","enabled":true,"params":{"decaySeconds":12}})";
  const std::pair<const char*, std::string> cases[] = {
      {"lanes of one note", lanes(3000, "")},
      {"delays", lanes(40, delay + "," + delay + "," + delay)},
      {"reverbs", lanes(3, reverb)},
  };
  std::uint64_t generation = project.generation.load();
  for (const auto& [what, message] : cases) {
    test_support::HeapPeak peak;
    ASSERT_TRUE(owner.send(message)) << what;
    ASSERT_TRUE(eventually([&] { return project.generation.load() > generation && !project.rebuilding.load(); })) << what;
    generation = project.generation.load();
    const auto estimate = native_engine::project::player_bytes((*project.document.lock())->value(), 48000);
    // The text is read, kept as the page's message and parsed beside the document it becomes.
    EXPECT_LE(peak.bytes(), estimate + 16 * message.size() + (std::size_t{4} << 20)) << what << ": peak " << peak.bytes();
  }
}

// A page that sends setProject after setProject of a project near the budget: the engine never
// holds more than half the budget again at once, whatever players are still playing, fading out
// or waiting to be freed when the next build starts (a player is let go of before a build it
// cannot sit beside), and the newest project is the one that plays in the end.
TEST(Serving, ProjectsSentOneAfterAnotherStayWithinHalfTheBudgetAgain) {
  if (!test_support::HeapPeak::counts()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
  test_support::ScopedEnv budget("ORVALUNE_ENGINE_PROJECT_MEMORY", "64");
  test_support::JackServer jack(48000, 256);
  ServedEngine served(local_dev());
  ASSERT_TRUE(served.settled());
  ASSERT_TRUE(eventually([&] { return !(*served.shared().audio.info->lock())->device.empty(); }));
  auto& project = served.shared().project;
  Page owner(served.port());
  ASSERT_TRUE(owner.open() && owner.read_type("hello"));
  // Lanes of delays, whose lines a player keeps as long as it lives.
  const auto document = [](int lanes, int gain_step) {
    std::string list;
    for (int i = 0; i < lanes; ++i) {
      list += (i ? "," : "") + std::string(R"({"id":"l)") + std::to_string(i) + R"(","gain":)" +
              std::to_string(1.0 - 0.1 * gain_step) + R"(,"pan":0,"mute":false,"solo":false,"inserts":[)";
      for (int d = 0; d < 8; ++d)
        list += (d ? "," : "") + std::string(R"({"id":"d)") + std::to_string(d) + R"(","type":"delay","enabled":true,"params":{}})";
      list += "]}";
    }
    return R"({"lanes":[)" + list + "]}";
  };
  const auto bytes = [&](int lanes) {
    return native_engine::project::player_bytes(test_support::spec_of(document(lanes, 0)), 48000);
  };
  // As much as fits: two such players cannot sit side by side within the bound.
  int lanes = 1;
  while (bytes(lanes + 1) <= project.memory()) ++lanes;
  const auto estimate = bytes(lanes);
  ASSERT_GT(2 * estimate, project.players_bound());

  // Counted from before the first project, so that the player that plays when an edit comes counts.
  test_support::HeapPeak peak;
  ASSERT_TRUE(owner.send(R"({"type":"setProject","project":)" + document(lanes, 0) + "}"));
  ASSERT_TRUE(eventually([&] { return project.generation.load() > 0 && !project.rebuilding.load(); }));
  ASSERT_TRUE(eventually([&] { return (*project.updates.lock())->size() == 0; }));
  constexpr int edits = 5;
  std::size_t sent = document(lanes, 0).size();
  for (int step = 1; step <= edits; ++step) {
    const auto message = R"({"type":"setProject","project":)" + document(lanes, step) + "}";
    sent += message.size();
    ASSERT_TRUE(owner.send(message));
  }
  const auto last_gain = static_cast<float>(1.0 - 0.1 * edits);
  ASSERT_TRUE(eventually(
      [&] {
        return (*project.document.lock())->value().lanes.back().gain == last_gain && !project.rebuilding.load() &&
               !project.rebuild_wanted.load() && (*project.updates.lock())->size() == 0 &&
               project.players_bytes() <= estimate;
      },
      std::chrono::seconds(60)));
  EXPECT_LE(peak.bytes(), project.players_bound() + 16 * sent + (std::size_t{4} << 20)) << "peak " << peak.bytes();
  // The project goes before the engine does: JACK cancels a process thread that is still rendering
  // it when its client closes, and a thread cancelled inside the render callback ends the program.
  ASSERT_TRUE(owner.send(R"({"type":"clearProject"})"));
  EXPECT_TRUE(eventually([&] { return project.players_bytes() == 0; }));
}
