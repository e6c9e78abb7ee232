// The device layer's own JACK streams on private JACK dummy servers: a server that shuts a stream
// down is reported at once, and a stream opened again keeps what other programs connected to the
// one before it.
#include "device/jack_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "device/audio_device.hpp"
#include "support/audio_rig.hpp"
#include "support/jack_server.hpp"
#include "support/test_engine.hpp"
#include "support/layer_devices.hpp"

using namespace native_engine;
using namespace native_engine::audio;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// What an error callback was told, from whichever thread tells it.
struct Told {
  std::mutex lock;  // guards `texts`
  Strings texts;
  void add(const std::string& text) {
    std::lock_guard guard(lock);
    texts.push_back(text);
  }
  Strings all() {
    std::lock_guard guard(lock);
    return texts;
  }
};

std::unique_ptr<LayerStream> started_output(DeviceLayer& layer) {
  auto device = layer.default_output();
  if (!device) return nullptr;
  auto config = layer.output_config(*device);
  if (!config) return nullptr;
  auto stream = layer.build_output(*device, *config, 256, test_support::renders(test_support::make_audio_state()));
  if (!stream || !(*stream)->start()) return nullptr;
  return std::move(*stream);
}

std::unique_ptr<LayerStream> started_input(DeviceLayer& layer, std::shared_ptr<Told> told) {
  auto device = test_support::first_input(layer);
  if (!device) return nullptr;
  auto config = layer.input_config(*device);
  if (!config) return nullptr;
  auto stream = layer.build_input(
      *device, *config, 256, [](std::span<const float>, std::chrono::nanoseconds) noexcept {},
      [told](const std::string& text) { told->add(text); });
  if (!stream || !(*stream)->start()) return nullptr;
  return std::move(*stream);
}

// The full names of the ports that `port` is connected to, as `client` sees them.
Strings connections_of(jack_client_t* client, const std::string& port) {
  Strings names;
  jack_port_t* found = jack_port_by_name(client, port.c_str());
  if (!found) return names;
  const char** connected = jack_port_get_all_connections(client, found);
  for (const char** name = connected; connected && *name; ++name) names.emplace_back(*name);
  if (connected) jack_free(connected);
  return names;
}

// Waits until `port` is connected to exactly `expected` (in any order): the server takes a moment to
// show a closed client's ports gone. What it is connected to by then, when it never is.
testing::AssertionResult connected_to(jack_client_t* client, const std::string& port, Strings expected) {
  std::ranges::sort(expected);
  Strings seen;
  if (test_support::eventually([&] {
        seen = connections_of(client, port);
        std::ranges::sort(seen);
        return seen == expected;
      }, std::chrono::seconds(20)))
    return testing::AssertionSuccess();
  std::string listed;
  for (const auto& name : seen) listed += " " + name;
  return testing::AssertionFailure() << port << " is connected to:" << listed;
}

}  // namespace

// The server ending takes the output and the capture with it: both are reported as soon as libjack
// tells the clients, the output as lost (so the host's next check opens it again) with an
// "[audio]" line, the capture to its error callback, which prints its "[input]" line.
TEST(JackStream, AServerThatShutsTheStreamsDownIsReportedAtOnce) {
  test_support::JackServer server(48000, 256);
  auto layer = rt_device_layer();
  auto told = std::make_shared<Told>();
  auto output = started_output(*layer);
  ASSERT_TRUE(output);
  auto input = started_input(*layer, told);
  ASSERT_TRUE(input);
  OUTPUT_LOST.store(false);

  testing::internal::CaptureStderr();
  server.stop();
  const bool lost = test_support::eventually([&] { return OUTPUT_LOST.load() && !told->all().empty(); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lost) << "output lost: " << OUTPUT_LOST.load() << ", capture told: " << told->all().size();
  EXPECT_TRUE(printed.starts_with("[audio] the JACK server shut the output down: ")) << printed;
  EXPECT_EQ(std::ranges::count(printed, '\n'), 1) << printed;
  const auto texts = told->all();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts.front().starts_with("the JACK server shut the input down: ")) << texts.front();

  output.reset();
  input.reset();
  EXPECT_EQ(told->all().size(), 1u);
}

// A user's routing survives a reopen: what a JACK program connected to the engine's output and
// capture ports is connected to the new stream's ports, beside the device's own ports.
TEST(JackStream, AReopenedStreamKeepsWhatOtherProgramsConnectedToIt) {
  test_support::JackServer server(48000, 256);
  auto layer = rt_device_layer();
  test_support::JackProbe probe("recorder");
  jack_client_t* seen_by = probe.client();
  auto told = std::make_shared<Told>();

  struct Case {
    const char* what;
    bool output;
    std::function<std::unique_ptr<LayerStream>()> open;
    std::function<int()> connect;
    std::string probe_port, engine_port, device_port;
  };
  const std::vector<Case> cases{
      {"output", true, [&] { return started_output(*layer); }, [&] { return probe.listen_to("orvalune:"); },
       "recorder:in_2", "orvalune:outport 1", "system:playback_2"},
      {"capture", false, [&] { return started_input(*layer, told); }, [&] { return probe.play_into("orvalune-input:"); },
       "recorder:out_2", "orvalune-input:inport 1", "system:capture_2"},
  };
  for (const auto& c : cases) {
    auto stream = c.open();
    ASSERT_TRUE(stream) << c.what;
    ASSERT_EQ(c.connect(), 2) << c.what;
    ASSERT_TRUE(connected_to(seen_by, c.probe_port, {c.engine_port})) << c.what;

    stream.reset();
    ASSERT_TRUE(connected_to(seen_by, c.probe_port, {})) << c.what;
    stream = c.open();
    ASSERT_TRUE(stream) << c.what;
    EXPECT_TRUE(connected_to(seen_by, c.probe_port, {c.engine_port})) << c.what;
    EXPECT_TRUE(connected_to(seen_by, c.engine_port, {c.probe_port, c.device_port})) << c.what;

    // Once more, after the user took the connection away: the next reopen brings back nothing.
    const auto& from = c.output ? c.engine_port : c.probe_port;
    const auto& to = c.output ? c.probe_port : c.engine_port;
    ASSERT_EQ(jack_disconnect(seen_by, from.c_str(), to.c_str()), 0) << c.what;
    ASSERT_TRUE(connected_to(seen_by, c.engine_port, {c.device_port})) << c.what;  // the server took it in
    stream.reset();
    ASSERT_TRUE(connected_to(seen_by, c.device_port, {})) << c.what;
    stream = c.open();
    ASSERT_TRUE(stream) << c.what;
    EXPECT_TRUE(connected_to(seen_by, c.engine_port, {c.device_port})) << c.what;
    EXPECT_TRUE(connected_to(seen_by, c.probe_port, {})) << c.what;
  }
  EXPECT_TRUE(told->all().empty());
}

// The server that ends takes the stream's client with it, and nothing of that client is asked
// again: what other programs had connected to it was followed while it lived, so the stream that
// opens on the server's next run is connected to them again (the recorder that listened, started
// anew under its name).
TEST(JackStream, AStreamTheServerShutDownKeepsItsRoutingForTheNextRun) {
  test_support::JackServer server(48000, 256);
  auto layer = rt_device_layer();
  // Clients of a server that went are never called again, this test's own too: left, not closed.
  auto recorder = std::make_unique<test_support::JackProbe>("recorder");
  auto output = started_output(*layer);
  ASSERT_TRUE(output);
  ASSERT_EQ(recorder->listen_to("orvalune:"), 2);
  ASSERT_TRUE(connected_to(recorder->client(), "recorder:in_2", {"orvalune:outport 1"}));
  OUTPUT_LOST.store(false);

  testing::internal::CaptureStderr();
  server.stop();
  const bool lost = test_support::eventually([&] { return OUTPUT_LOST.load(); });
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lost);
  output.reset();
  static test_support::JackProbe* volatile left_behind = nullptr;  // reachable: never reported as a leak
  left_behind = recorder.release();

  server.start();
  test_support::JackProbe again("recorder");
  output = started_output(*layer);
  ASSERT_TRUE(output);
  EXPECT_TRUE(connected_to(again.client(), "recorder:in_1", {"orvalune:outport 0"}));
  EXPECT_TRUE(connected_to(again.client(), "recorder:in_2", {"orvalune:outport 1"}));
}

// A stream dropped while its callback is in the middle of a long block: JACK2 cancels the process
// thread of a client it deactivates, and a cancel taken inside the callback (which must not throw)
// would end the program. The block in flight runs to its end, and the drop returns.
TEST(JackStream, AStreamDroppedInTheMiddleOfALongBlockLetsTheBlockEnd) {
  test_support::JackServer server(48000, 256);
  struct Blocks {
    std::atomic<int> begun{0}, ended{0};
  } blocks;
  // Each block takes 30 ms and sleeps through most of it: a sleep is where a pending cancel is taken.
  auto slow = [](void*, void*, unsigned int, double, unsigned int, void* user) noexcept -> int {
    auto& counts = *static_cast<Blocks*>(user);
    counts.begun.fetch_add(1);
    std::this_thread::sleep_for(30ms);
    counts.ended.fetch_add(1);
    return 0;
  };
  const jack_stream::Request request{jack_stream::Direction::output, "system", "orvalune", 2, 48000};
  auto stream = jack_stream::open(request, slow, &blocks, nullptr, [](const std::string&, void*) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(test_support::eventually([&] { return blocks.begun.load() >= 3; }));
  stream->reset();
  EXPECT_EQ(blocks.begun.load(), blocks.ended.load());
}
