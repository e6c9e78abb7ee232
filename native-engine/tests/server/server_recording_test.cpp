#include "server/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/input.hpp"
#include "server/connections.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"

namespace input = native_engine::input;
namespace server = native_engine::server;
using native_engine::protocol::ClientMessage;
using test_support::Page;
using test_support::local_dev;
using test_support::ServedEngine;
using test_support::TestEngine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t rate = 48000;

// An input opened by hand the way the audio host opens one, with this test as its capture
// thread: the rings around the hub's armed flag and peak cells, their reading ends in the hub.
class HandOpenedInput {
public:
  explicit HandOpenedInput(server::Shared& shared)
      : rings_(input::taps(shared.recorder.input->armed, shared.recorder.input->stats_peak, shared.recorder.input->shell_peak)) {
    **shared.recorder.input->ends.lock() = std::move(rings_.ends);
    **shared.recorder.input->info.lock() = input::InputInfo{"Mic", {"Mic"}, rate, 0, 2};
  }
  // One buffer of `frames` stereo frames of `value`, whose first frame was captured at `at`.
  void capture(std::size_t frames, float value = 0.25f, Clock::time_point at = Clock::now()) {
    const std::vector<float> buffer(2 * frames, value);
    input::capture_rt(rings_.taps, {buffer, 2, at, {}}, latency_);
  }

private:
  input::Tapped rings_;
  std::atomic<float> latency_{0};
};

ClientMessage record_start(std::string lane, bool free) { return {ClientMessage::RecordStart{std::move(lane), free}}; }

std::vector<std::string> queued(server::Shared& shared) {
  std::vector<std::string> texts;
  for (const auto& message : **shared.pages.outbox.lock()) texts.push_back(server::json(message));
  return texts;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

TEST(Recording, StartNeedsAnOpenInputAndChangesNothingWithout) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  const auto hello = shared.pages.hello_generation->load();
  const auto handled = shared.handle(record_start("a", true));
  EXPECT_EQ(handled.error, "Open the audio input first");
  EXPECT_FALSE(handled.rebuild);
  EXPECT_FALSE(shared.recorder.input->armed->load());
  EXPECT_FALSE(**shared.recorder.input->writer.lock());
  EXPECT_EQ(shared.pages.hello_generation->load(), hello);
}

TEST(Recording, AFreeTakeIsAnnouncedKeptAndFetchedOnce) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  HandOpenedInput opened(shared);
  opened.capture(64);  // monitored before arming: not part of the take
  const auto hello = shared.pages.hello_generation->load();
  ASSERT_FALSE(shared.handle(record_start("lane-a", true)).error);
  EXPECT_TRUE(shared.recorder.input->armed->load());
  EXPECT_EQ(shared.pages.hello_generation->load(), hello + 1);
  opened.capture(480);
  // The take-writer thread empties the rings on its own while the take records.
  ASSERT_TRUE(test_support::eventually([&] { return (**shared.recorder.input->writer.lock())->samples.size() == 960; }));
  opened.capture(480, -0.5f);  // still in the ring when the recording stops
  shared.recorder.stop();

  EXPECT_FALSE(shared.recorder.input->armed->load());
  EXPECT_FALSE(**shared.recorder.input->writer.lock());
  EXPECT_EQ(shared.pages.hello_generation->load(), hello + 2);
  EXPECT_EQ(queued(shared),
            std::vector<std::string>{R"({"type":"take","id":"take-1","lane":"lane-a","start":0,"sampleRate":48000,"frames":960})"});
  const auto frame = shared.recorder.take_file("take-1");
  ASSERT_TRUE(frame);
  const std::string head(frame->begin(), frame->begin() + 23);
  EXPECT_EQ(head, std::string("TAKE\x0F\0\0\0", 8) + R"({"id":"take-1"})");
  const std::vector<std::uint8_t> wav(frame->begin() + 23, frame->end());
  ASSERT_EQ(wav.size(), 44u + 3 * 1920);
  EXPECT_EQ(u32_at(wav, 24), rate);
  EXPECT_EQ(u32_at(wav, 40), 3u * 1920);
  EXPECT_EQ(wav[44 + 2], 0x20);             // 0.25 first
  EXPECT_EQ(wav[44 + 3 * 1919 + 2], 0xC0);  // -0.5 last
  EXPECT_FALSE(shared.recorder.take_file("take-1"));  // it left the store
}

TEST(Recording, TheHeardClockPlacesTheTake) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  HandOpenedInput opened(shared);
  ASSERT_FALSE(shared.handle(record_start("vocals", false)).error);
  const auto t = Clock::now();
  opened.capture(6000, 0.1f, t);  // 0.125 s while the transport stops
  shared.audio.clock->publish(t + std::chrono::milliseconds(750), 10.0, true);
  // This buffer, captured 0.125 s after the first, sits at 10.0 - 0.625 in heard project time.
  opened.capture(6000, 0.1f, t + std::chrono::milliseconds(125));
  // The take holds what was captured before its stop.
  std::this_thread::sleep_until(t + std::chrono::milliseconds(250));
  shared.recorder.stop();
  EXPECT_EQ(queued(shared),
            std::vector<std::string>{R"({"type":"take","id":"take-1","lane":"vocals","start":9.25,"sampleRate":48000,"frames":12000})"});
}

TEST(Recording, NothingIsRecordedWhenTheTransportNeverRan) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  HandOpenedInput opened(shared);
  const auto hello = shared.pages.hello_generation->load();
  ASSERT_FALSE(shared.handle(record_start("drums", false)).error);
  opened.capture(480);
  shared.recorder.stop();
  EXPECT_EQ(queued(shared), std::vector<std::string>{
                                R"({"type":"error","message":"Nothing was recorded on drums: the transport did not run"})"});
  EXPECT_EQ(shared.recorder.take_counter.load(), 0u);  // no take id was used up
  EXPECT_EQ(shared.pages.hello_generation->load(), hello + 2);

  // Stopping again while idle sends and moves nothing.
  shared.recorder.stop();
  EXPECT_EQ(queued(shared).size(), 1u);
  EXPECT_EQ(shared.pages.hello_generation->load(), hello + 2);
}

// The second start comes alone, or while another thread's stop (a pool thread's, which waits
// for capture buffers in flight) is ending the first take: either way both takes are kept whole.
TEST(Recording, ASecondStartFinishesTheFirstTakeAndIdsCountOn) {
  struct Case {
    const char* name;
    void (*start_second)(server::Shared&);
  };
  const Case cases[] = {
      {"alone", [](server::Shared& shared) { ASSERT_FALSE(shared.handle(record_start("b", true)).error); }},
      {"during a stop",
       [](server::Shared& shared) {
         std::thread stopper([&] { shared.recorder.stop(); });
         EXPECT_TRUE(test_support::eventually([&] { return !shared.recorder.input->armed->load(); }));
         EXPECT_FALSE(shared.handle(record_start("b", true)).error);
         stopper.join();
       }},
  };
  for (const auto& given : cases) {
    SCOPED_TRACE(given.name);
    TestEngine started;
    ASSERT_TRUE(started.settled());
    auto& shared = started.shared();
    HandOpenedInput opened(shared);
    ASSERT_FALSE(shared.handle(record_start("a", true)).error);
    opened.capture(100);
    given.start_second(shared);
    EXPECT_TRUE(shared.recorder.input->armed->load());
    opened.capture(50);
    shared.recorder.stop();
    EXPECT_EQ(queued(shared), (std::vector<std::string>{
                                  R"({"type":"take","id":"take-1","lane":"a","start":0,"sampleRate":48000,"frames":100})",
                                  R"({"type":"take","id":"take-2","lane":"b","start":0,"sampleRate":48000,"frames":50})"}));
  }
}

namespace {

// The threads of this process named "take-writer".
std::size_t take_writer_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "take-writer") ++count;
  }
  return count;
}

}  // namespace

// Each take has its one writer thread: the previous take's is gone before the next one starts,
// however quickly takes follow each other.
TEST(Recording, QuickStartsAndStopsLeaveOneWriterThread) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  HandOpenedInput opened(shared);
  std::size_t most = 0;
  for (int pair = 0; pair < 10; ++pair) {
    ASSERT_FALSE(shared.handle(record_start("a", true)).error);
    most = std::max(most, take_writer_threads());
    opened.capture(10);
    shared.recorder.stop();
  }
  for (int restart = 0; restart < 10; ++restart) {
    ASSERT_FALSE(shared.handle(record_start("b", true)).error);
    most = std::max(most, take_writer_threads());
    opened.capture(10);
  }
  EXPECT_LE(most, 1u);
  EXPECT_TRUE(test_support::eventually([] { return take_writer_threads() == 1; }));
  shared.recorder.stop();
  EXPECT_TRUE(test_support::eventually([] { return take_writer_threads() == 0; }));
  EXPECT_EQ(queued(shared).size(), 20u);  // every take was kept
}

// A take started at once after another, with no capture buffer in between, counts its frames
// from its own first buffer: it lies where it was played, not where the previous take began.
TEST(Recording, ATakeStartedRightAfterAnotherIsPlacedWhereItWasPlayed) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  HandOpenedInput opened(shared);
  ASSERT_FALSE(shared.handle(record_start("a", false)).error);
  const auto t = Clock::now();  // the take holds what was captured after it was armed
  shared.audio.clock->publish(t, 10.0, true);  // heard from 10 s at t
  opened.capture(24000, 0.1f, t);  // half a second from 10 s
  ASSERT_FALSE(shared.handle(record_start("b", false)).error);
  opened.capture(4800, 0.2f, t + std::chrono::seconds(1));  // played at 11 s
  // ... and before it was stopped.
  std::this_thread::sleep_until(t + std::chrono::milliseconds(1200));
  shared.recorder.stop();
  EXPECT_EQ(queued(shared), (std::vector<std::string>{
                                R"({"type":"take","id":"take-1","lane":"a","start":10,"sampleRate":48000,"frames":24000})",
                                R"({"type":"take","id":"take-2","lane":"b","start":11,"sampleRate":48000,"frames":4800})"}));
}

// A frame that could not be sent does not lose its take: it is kept under its id.
TEST(Recording, AKeptTakeCanBeFetchedAgain) {
  TestEngine started;
  ASSERT_TRUE(started.settled());
  auto& shared = started.shared();
  HandOpenedInput opened(shared);
  ASSERT_FALSE(shared.handle(record_start("a", true)).error);
  opened.capture(10);
  shared.recorder.stop();
  auto frame = shared.recorder.take_file("take-1");
  ASSERT_TRUE(frame);
  const auto sent = *frame;
  shared.recorder.keep_take("take-1", std::move(*frame));
  EXPECT_EQ(shared.recorder.take_file("take-1"), sent);
  EXPECT_FALSE(shared.recorder.take_file("take-1"));
}

// A served engine, one greeted page and an input opened by hand.
class RecordingPage : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(served.settled());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(page.read_type("hello"));
    opened.emplace(shared);
  }
  bool armed() {
    return test_support::eventually([&] { return shared.recorder.input->armed->load(); });
  }

  ServedEngine served{local_dev()};
  server::Shared& shared = served.shared();
  Page page{served.port()};
  std::optional<HandOpenedInput> opened;
};

TEST_F(RecordingPage, RecordsAndFetchesOverTheConnection) {
  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"a","free":false})"));
  ASSERT_TRUE(armed());
  opened->capture(480);
  ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
  EXPECT_EQ(page.read_first({R"({"type":"error","message":"Nothing was recorded on a: the transport did not run"})"}).size(), 1u);

  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"b","free":true})"));
  ASSERT_TRUE(armed());
  opened->capture(480);
  ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
  EXPECT_EQ(page.read_type("take"), R"({"type":"take","id":"take-1","lane":"b","start":0,"sampleRate":48000,"frames":480})");

  ASSERT_TRUE(page.send(R"({"type":"fetchTake","id":"take-1"})"));
  std::optional<std::string> frame;
  while ((frame = page.read()) && !page.last_read_binary()) {
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 23u + 44 + 3 * 960);
  EXPECT_EQ(frame->substr(0, 23), std::string("TAKE\x0F\0\0\0", 8) + R"({"id":"take-1"})");
  ASSERT_TRUE(page.send(R"({"type":"fetchTake","id":"take-1"})"));
  EXPECT_EQ(page.read_first({R"({"type":"error","message":"No take take-1"})"}).size(), 1u);
}

// A page that stops a take and starts the next one at once keeps both: the start is handled after
// the stop has finished the first take.
TEST_F(RecordingPage, AStopAndAStartBackToBackKeepBothTakes) {
  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"a","free":true})"));
  ASSERT_TRUE(armed());
  opened->capture(480);
  ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"b","free":true})"));
  EXPECT_EQ(page.read_type("take"), R"({"type":"take","id":"take-1","lane":"a","start":0,"sampleRate":48000,"frames":480})");
  ASSERT_TRUE(armed());  // only the second start arms it now
  opened->capture(240);
  ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
  EXPECT_EQ(page.read_type("take"), R"({"type":"take","id":"take-2","lane":"b","start":0,"sampleRate":48000,"frames":240})");
}

// While the page that records a take is connected, the take is its own: another page can neither
// stop nor restart the recording, nor fetch the take ("No take {}"); once the page has gone, any
// page may fetch it.
TEST_F(RecordingPage, ATakeBelongsToThePageThatRecordsIt) {
  Page other{served.port()};
  ASSERT_TRUE(other.open());
  ASSERT_TRUE(other.read_type("hello"));
  const std::string refused = R"({"type":"error","message":"Another page is recording a take"})";

  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"a","free":true})"));
  ASSERT_TRUE(armed());
  opened->capture(480);
  for (const char* request : {R"({"type":"recordStop"})", R"({"type":"recordStart","lane":"b","free":true})"}) {
    ASSERT_TRUE(other.send(request));
    EXPECT_EQ(other.read_first({refused}).size(), 1u) << request;
  }
  EXPECT_TRUE(shared.recorder.input->armed->load());
  opened->capture(240);
  ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
  EXPECT_EQ(page.read_type("take"), R"({"type":"take","id":"take-1","lane":"a","start":0,"sampleRate":48000,"frames":720})");

  ASSERT_TRUE(other.send(R"({"type":"fetchTake","id":"take-1"})"));
  EXPECT_EQ(other.read_first({R"({"type":"error","message":"No take take-1"})"}).size(), 1u);

  page.close();
  ASSERT_TRUE(test_support::eventually([&] { return shared.pages.connections->list().size() == 1; }));
  ASSERT_TRUE(other.send(R"({"type":"fetchTake","id":"take-1"})"));
  std::optional<std::string> frame;
  while ((frame = other.read()) && !other.last_read_binary()) {
  }
  ASSERT_TRUE(frame) << "the take is anybody's once its page has gone";
  EXPECT_EQ(frame->size(), 23u + 44 + 3 * 1440);
}

// A recording whose page has gone may be stopped by another page.
TEST_F(RecordingPage, ARecordingWhosePageHasGoneCanBeStoppedByAnother) {
  Page other{served.port()};
  ASSERT_TRUE(other.open());
  ASSERT_TRUE(other.read_type("hello"));
  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"a","free":true})"));
  ASSERT_TRUE(armed());
  opened->capture(480);
  page.close();
  ASSERT_TRUE(test_support::eventually([&] { return shared.pages.connections->list().size() == 1; }));
  ASSERT_TRUE(other.send(R"({"type":"recordStop"})"));
  EXPECT_EQ(other.read_type("take"), R"({"type":"take","id":"take-1","lane":"a","start":0,"sampleRate":48000,"frames":480})");
}
