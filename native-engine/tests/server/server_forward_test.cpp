#include "server/server_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/audio.hpp"
#include "base/channel.hpp"
#include "midi/midi.hpp"
#include "server/runtime.hpp"
#include "support/alloc_guard.hpp"
#include "support/served_engine.hpp"
#include "support/test_engine.hpp"
#include "base/text.hpp"

namespace {

using namespace native_engine;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

midi::MonitorEvent event(std::vector<std::uint8_t> bytes, Clock::time_point arrival = Clock::now()) {
  midi::MonitorEvent made;
  made.arrival = arrival;
  made.len = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), made.bytes.begin());
  return made;
}

// A monitor queue added to the engine's list the way the MIDI hub adds one; the test keeps the
// writing end, as the input callback would.
RingProducer<midi::MonitorEvent> add_monitor(server::Shared& shared, std::string name) {
  auto [in, out] = make_ring<midi::MonitorEvent>(256);
  (*shared.midi_monitors->lock())->push_back(midi::MonitorQueue{std::move(name), std::move(out)});
  return std::move(in);
}

// The forwarder on a context of the test's own, stepped one handler at a time, with a receiver
// that collects what it broadcasts.
struct SteppedForwarder {
  explicit SteppedForwarder(std::shared_ptr<server::Shared> shared) : receiver(sender.subscribe()) {
    boost::asio::co_spawn(context, server::forward_midi(std::move(shared), sender), boost::asio::detached);
  }
  // Runs handlers until the forwarder has broadcast something new (or `limit` handlers ran).
  Strings next_batch(int limit = 100) {
    Strings batch;
    for (int ran = 0; ran < limit && batch.empty(); ++ran) {
      context.run_one();
      while (true) {
        auto taken = receiver.try_receive();
        if (taken.status != broadcast::Receiver::Status::item) break;
        batch.push_back(*taken.text);
      }
    }
    return batch;
  }
  boost::asio::io_context context;
  broadcast::Sender sender{512};
  broadcast::Receiver receiver;
};

// Each queue gives at most 64 events a tick, in arrival order; the rest wait for the next tick.
TEST(ForwardMidi, SendsAtMostSixtyFourEventsOfAQueueEachTick) {
  test_support::TestEngine started;
  auto keys = add_monitor(started.shared(), "Keys");
  auto pads = add_monitor(started.shared(), "Pads");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(keys.try_push(event({0x90, static_cast<std::uint8_t>(i), 0})));
  ASSERT_TRUE(pads.try_push(event({0xC0, 7})));

  SteppedForwarder forwarder(started.shared_ptr());
  auto first = forwarder.next_batch();
  ASSERT_EQ(first.size(), 65u);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(first[i], text::fill(R"({"type":"midi","input":"Keys","bytes":[144,{},0],"projectTime":null})", i));
  EXPECT_EQ(first[64], R"({"type":"midi","input":"Pads","bytes":[192,7],"projectTime":null})");
  auto second = forwarder.next_batch();
  ASSERT_EQ(second.size(), 36u);
  EXPECT_EQ(second.front(), R"({"type":"midi","input":"Keys","bytes":[144,64,0],"projectTime":null})");
  EXPECT_EQ(second.back(), R"({"type":"midi","input":"Keys","bytes":[144,99,0],"projectTime":null})");
  // Note-ons with velocity 0 are forwarded but not counted as notes seen.
  EXPECT_EQ(started.shared().notes_seen.load(), 0u);
}

// Each event carries the project time heard at its arrival while the transport plays; a note-on
// from a device is recorded as the last note.
TEST(ForwardMidi, StampsEventsWithTheHeardTimeAndRecordsDeviceNotes) {
  test_support::TestEngine started;
  auto shared = started.shared_ptr();
  // A clock of the test's own, so that no render callback moves it meanwhile.
  shared->audio.clock = std::make_shared<audio::HeardClock>();
  auto keys = add_monitor(*shared, "Keys");
  SteppedForwarder forwarder(shared);

  const auto heard = Clock::now();
  shared->audio.clock->publish(heard, 10.0, true);
  ASSERT_TRUE(keys.try_push(event({0x91, 60, 100}, heard + std::chrono::milliseconds(500))));
  ASSERT_TRUE(keys.try_push(event({0xB0, 64, 127}, heard - std::chrono::milliseconds(250))));
  EXPECT_EQ(forwarder.next_batch(),
            (Strings{R"({"type":"midi","input":"Keys","bytes":[145,60,100],"projectTime":10.5})",
                     R"({"type":"midi","input":"Keys","bytes":[176,64,127],"projectTime":9.75})"}));
  EXPECT_EQ(shared->notes_seen.load(), 1u);
  {
    auto last = shared->last_note.lock();
    ASSERT_TRUE(last && **last);
    EXPECT_EQ((**last)->input, "Keys");
    EXPECT_EQ((**last)->pitch, 60);
    EXPECT_EQ((**last)->velocity, 100);
  }

  // Stopped: no project time.
  shared->audio.clock->publish(heard, 10.0, false);
  ASSERT_TRUE(keys.try_push(event({0x80, 60, 0})));
  EXPECT_EQ(forwarder.next_batch(), Strings{R"({"type":"midi","input":"Keys","bytes":[128,60,0],"projectTime":null})"});
}

// With the MIDI log on, each forwarded event gives one line with the input's name.
TEST(ForwardMidi, LogsEachEventWhenTheMidiLogIsOn) {
  test_support::ScopedEnv logging("ORVALUNE_ENGINE_LOG_MIDI", "1");
  // The switch is read once per process; CTest runs each case in a process of its own.
  if (!midi::log_enabled()) GTEST_SKIP() << "the MIDI log switch was read before this case set it";
  test_support::TestEngine started;
  auto keys = add_monitor(started.shared(), "Keys");
  ASSERT_TRUE(keys.try_push(event({0x91, 60, 100})));
  ASSERT_TRUE(keys.try_push(event({0xB0, 64, 127})));
  ASSERT_TRUE(keys.try_push(event({0xF8})));
  SteppedForwarder forwarder(started.shared_ptr());
  testing::internal::CaptureStdout();
  EXPECT_EQ(forwarder.next_batch().size(), 3u);
  const auto out = testing::internal::GetCapturedStdout();
  // In this order; the engine's other threads may log lines of their own in between.
  std::vector<std::string> midi_lines;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[midi] Keys")) midi_lines.push_back(line);
  EXPECT_EQ(midi_lines, (Strings{"[midi] Keys · note on C4 (60) vel 100", "[midi] Keys · cc 64 = 127 (sustain)",
                                 "[midi] Keys · f8"}))
      << out;
}

// A broken monitor list skips every tick; the forwarder itself goes on.
TEST(ForwardMidi, SkipsTicksWhileTheMonitorListIsBroken) {
  test_support::TestEngine started;
  auto keys = add_monitor(started.shared(), "Keys");
  started.shared().midi_monitors->mark_broken();
  ASSERT_TRUE(keys.try_push(event({0x90, 60, 100})));
  SteppedForwarder forwarder(started.shared_ptr());
  EXPECT_TRUE(forwarder.next_batch(20).empty());
  EXPECT_FALSE(forwarder.context.stopped());
  EXPECT_EQ(started.shared().notes_seen.load(), 0u);
}

// How many times `part` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// An event whose forwarding fails (here the copy of its input's name) is lost and logged once;
// the forwarder and the monitor list go on, so the events after it still reach the pages.
TEST(ForwardMidi, AnEventThatFailsIsLostAndTheForwarderGoesOn) {
  test_support::TestEngine started;
  const std::string name(2999, 'k');  // its copies are the only requests of 3000 bytes
  auto keys = add_monitor(started.shared(), name);
  ASSERT_TRUE(keys.try_push(event({0x90, 60, 100})));
  ASSERT_TRUE(keys.try_push(event({0x90, 62, 100})));
  SteppedForwarder forwarder(started.shared_ptr());
  const auto midi = [&](int pitch) {
    return text::fill(R"({"type":"midi","input":"{}","bytes":[144,{},100],"projectTime":null})", name, pitch);
  };
  testing::internal::CaptureStderr();
  Strings first;
  {
    test_support::FailingAllocations failing(test_support::FailingAllocations::Match::exactly, name.size() + 1);
    first = forwarder.next_batch();
    EXPECT_EQ(failing.failed(), 1u);
  }
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, Strings{midi(62)});
  EXPECT_EQ(started.shared().notes_seen.load(), 1u);
  EXPECT_EQ(occurrences(log, "[server] forward_midi failed: std::bad_alloc — it goes on"), 1u) << log;

  EXPECT_FALSE(started.shared().midi_monitors->is_broken());
  ASSERT_TRUE(keys.try_push(event({0x90, 64, 100})));
  EXPECT_EQ(forwarder.next_batch(), Strings{midi(64)});
}

// `publish` on a context of the test's own, stepped one tick at a time, with rings, a failure
// channel and a receiver of the test's own.
struct SteppedPublisher {
  explicit SteppedPublisher(std::shared_ptr<server::Shared> shared) : receiver(sender.subscribe()) {
    auto [reports_in, reports_out] = make_ring<audio::AudioReport>(16);
    auto [retired_in, retired_out] = make_ring<project::Retired>(16);
    auto [failures_in, failures_out] = make_channel<std::string>();
    reports = std::move(reports_in);
    failures = std::move(failures_in);
    boost::asio::co_spawn(context,
                          server::publish(std::move(shared), std::move(reports_out), std::move(retired_out),
                                          std::move(failures_out), sender, pool),
                          boost::asio::detached);
  }
  // The texts of the next tick.
  Strings next_tick() {
    Strings tick;
    while (tick.empty() && context.run_one() > 0) {
      while (true) {
        auto taken = receiver.try_receive();
        if (taken.status != broadcast::Receiver::Status::item) break;
        tick.push_back(*taken.text);
      }
    }
    return tick;
  }
  static bool has(const Strings& texts, const std::string& start) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text.starts_with(start); });
  }
  runtime::BlockingPool pool;
  boost::asio::io_context context;
  broadcast::Sender sender{512};
  broadcast::Receiver receiver;
  RingProducer<audio::AudioReport> reports;
  Sender<std::string> failures;
};

// A tick that fails (here on a copy that the hello makes) is logged once; the ticks after it go
// on with the stats, and the hello is built again.
TEST(Publish, ATickThatFailsIsLoggedOnceAndTheTicksAfterItGoOn) {
  test_support::TestEngine started;
  ASSERT_TRUE(started.settled());
  const std::string tool = "/nowhere/" + std::string(2990, 't');  // the copies of this path: 3000 bytes
  test_support::ScopedEnv named("ORVALUNE_ML_BIN", tool);
  SteppedPublisher publisher(started.shared_ptr());
  ASSERT_TRUE(SteppedPublisher::has(publisher.next_tick(), R"({"type":"stats")"));

  started.shared().pages.changed();
  testing::internal::CaptureStderr();
  Strings failed;
  {
    test_support::FailingAllocations failing(test_support::FailingAllocations::Match::exactly, tool.size() + 1);
    failed = publisher.next_tick();
    EXPECT_EQ(failing.failed(), 1u);
  }
  Strings after = publisher.next_tick();
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(SteppedPublisher::has(failed, R"({"type":"stats")"));
  EXPECT_FALSE(SteppedPublisher::has(failed, R"({"type":"hello")"));
  EXPECT_EQ(occurrences(log, "[server] publish failed: std::bad_alloc — it goes on"), 1u) << log;
  EXPECT_TRUE(SteppedPublisher::has(after, R"({"type":"stats")"));
  EXPECT_TRUE(SteppedPublisher::has(after, R"({"type":"hello")")) << "built again at the next tick";
  for (int tick = 0; tick < 3; ++tick) EXPECT_TRUE(SteppedPublisher::has(publisher.next_tick(), R"({"type":"stats")"));
}

// A message whose text cannot be written goes to no page, not even as an empty text; the rest
// of the tick goes out.
TEST(Publish, AMessageThatCannotBeWrittenIsNotSent) {
  test_support::TestEngine started;
  SteppedPublisher publisher(started.shared_ptr());
  ASSERT_TRUE(SteppedPublisher::has(publisher.next_tick(), R"({"type":"stats")"));
  started.shared().pages.notify({protocol::ServerMessage::Error{std::string(4'000'000, 'e')}});
  started.shared().pages.notify({protocol::ServerMessage::Error{"after"}});
  Strings tick;
  {
    // Only the large text asks for this much while it is written.
    test_support::FailingAllocations failing(test_support::FailingAllocations::Match::at_least, 1'048'576, 100);
    tick = publisher.next_tick();
    EXPECT_GE(failing.failed(), 1u);
  }
  EXPECT_TRUE(SteppedPublisher::has(tick, R"({"type":"stats")"));
  EXPECT_TRUE(SteppedPublisher::has(tick, R"({"type":"error","message":"after"})"));
  for (const auto& text : tick) {
    EXPECT_FALSE(text.empty()) << "an empty text was sent";
    EXPECT_LT(text.size(), 1000u);
  }
}

// Over a real WebSocket connection: a page receives what a MIDI input sends, with the input's
// name, the valid bytes and no project time while the transport stops.
TEST(ForwardMidi, PagesReceiveDeviceMidi) {
  test_support::ServedEngine served(test_support::local_dev());
  auto keys = add_monitor(served.shared(), "Keystation 49");
  test_support::Page page(served.port());
  ASSERT_TRUE(page.open()) << page.error().message();
  ASSERT_TRUE(page.read_type("hello"));
  ASSERT_TRUE(keys.try_push(event({0x90, 60, 100})));
  ASSERT_TRUE(keys.try_push(event({0xE0, 0x7F, 0x7F})));
  EXPECT_EQ(page.read_type("midi"), R"({"type":"midi","input":"Keystation 49","bytes":[144,60,100],"projectTime":null})");
  EXPECT_EQ(page.read_type("midi"), R"({"type":"midi","input":"Keystation 49","bytes":[224,127,127],"projectTime":null})");
  EXPECT_TRUE(test_support::eventually([&] { return served.shared().notes_seen.load() == 1; }));
}

}  // namespace
