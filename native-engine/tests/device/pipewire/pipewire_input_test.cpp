// The audio input on a real PipeWire server: the inputs are the graph's sources, a sink's monitor
// is never the default one but opens when named, a take recorded from a source and fetched by a
// page holds the source's tone without a gap, and an input whose server died still closes.
#include "device/backends/capture_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/audio_device.hpp"
#include "support/eventually.hpp"
#include "support/page_until.hpp"
#include "support/pipewire_server.hpp"
#include "support/served_engine.hpp"
#include "support/take_audio.hpp"

using test_support::breaks_in;
using test_support::eventually;
using test_support::left_of_wav_24;
using test_support::MonitorRecording;
using test_support::number_after;
using test_support::Page;
using test_support::PipeWireOptions;
using test_support::PipeWireServer;
using test_support::ServedEngine;
using test_support::stats_value;
using test_support::ToneIntoSource;

namespace {

std::vector<std::string> input_names(native_engine::audio::DeviceLayer& layer) {
  std::vector<std::string> names;
  if (auto listed = layer.devices())
    for (const auto& device : *listed)
      if (device.supports_input) names.push_back(device.name);
  return names;
}

}  // namespace

TEST(PipeWireInput, TheInputsAreTheGraphsSourcesAndASinksMonitorIsNeverTheDefault) {
  struct Case {
    std::vector<std::string> sources;
    std::vector<std::string> listed;
    std::optional<std::string> default_input;
  };
  const Case cases[] = {
      // Only a sink: WirePlumber names the sink as the default source, which means its monitor.
      {{}, {"Monitor of orvalune-test-sink"}, std::nullopt},
      {{"orvalune-test-mic"},
       {"orvalune-test-mic microphone", "Monitor of orvalune-test-sink"},
       "orvalune-test-mic microphone"},
  };
  for (const auto& c : cases) {
    PipeWireServer server(PipeWireOptions{.sources = c.sources});
    auto layer = native_engine::wasapi_low::platform_capture_layer(native_engine::audio::rt_device_layer());
    EXPECT_EQ(input_names(*layer), c.listed);
    std::optional<std::string> chosen;
    EXPECT_TRUE(eventually([&] {
      auto device = layer->default_input();
      chosen = device ? std::optional(device->name) : std::nullopt;
      return chosen == c.default_input;
    })) << chosen.value_or("none");
  }
}

TEST(PipeWireInput, ATakeRecordedFromASourceAndFetchedByAPageHoldsItsToneWithoutAGap) {
  PipeWireServer server(PipeWireOptions{.sources = {"orvalune-test-mic"}});
  ToneIntoSource tone(server, "orvalune-test-mic", 440);
  // The graph runs 1024-frame cycles, which a loaded machine keeps; what it still loses (a late
  // player gives the source a silent cycle) a second recorder of the source hears as well, over a
  // stretch that holds the whole take.
  std::optional<MonitorRecording> reference;
  reference.emplace(server, "orvalune-test-mic", 48000, 1024, MonitorRecording::Of::source);
  ServedEngine served(test_support::local_dev({.frames = "1024"}));
  ASSERT_TRUE(served.settled());
  auto& shared = served.shared();
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));

  ASSERT_TRUE(page.send(R"({"type":"openInput"})"));
  ASSERT_TRUE(eventually([&] { return (*shared.recorder.input->info.lock())->has_value(); }));
  const auto input = (*shared.recorder.input->info.lock())->value();
  EXPECT_EQ(input.name, "orvalune-test-mic microphone");
  EXPECT_EQ(input.sample_rate, 48000u);
  EXPECT_EQ(input.channels, 2u);
  EXPECT_EQ(input.devices, (std::vector<std::string>{"orvalune-test-mic microphone", "Monitor of orvalune-test-sink"}));
  EXPECT_TRUE(eventually([&] { return stats_value(page, "inputPeak") > 0.2; }));

  ASSERT_TRUE(page.send(R"({"type":"play","from":0})"));
  testing::internal::CaptureStderr();  // a gap the engine made itself it reports
  ASSERT_TRUE(page.send(R"({"type":"recordStart","lane":"vocals","free":true})"));
  ASSERT_TRUE(eventually([&] { return shared.recorder.input->armed->load() != 0; }));
  // Three seconds of the transport, and three by the wall clock too: under load the stats a page
  // reads can be older than the arming, and the take starts at the arming.
  const auto armed_seen = std::chrono::steady_clock::now();
  const double armed_at = stats_value(page, "position");
  ASSERT_TRUE(eventually([&] {
    return stats_value(page, "position") > armed_at + 3 && std::chrono::steady_clock::now() - armed_seen > std::chrono::seconds(3);
  }, std::chrono::seconds(60)));
  ASSERT_TRUE(page.send(R"({"type":"recordStop"})"));
  const auto take = page.read_type("take");
  ASSERT_TRUE(take);
  EXPECT_EQ(number_after(*take, "sampleRate"), 48000);
  const double frames = number_after(*take, "frames");
  EXPECT_GT(frames, 2.5 * 48000) << *take;

  ASSERT_TRUE(page.send(R"({"type":"fetchTake","id":"take-1"})"));
  std::optional<std::string> frame;
  while ((frame = page.read()) && !page.last_read_binary()) {
  }
  ASSERT_TRUE(frame);
  const std::string header = std::string("TAKE\x0F\0\0\0", 8) + R"({"id":"take-1"})";
  ASSERT_TRUE(frame->starts_with(header));
  const auto left = left_of_wav_24(frame->substr(header.size()));
  ASSERT_EQ(left.size(), static_cast<std::size_t>(frames));
  float peak = 0;
  for (const float sample : left) peak = std::max(peak, std::fabs(sample));
  EXPECT_NEAR(peak, 0.25f, 0.01f);
  const auto left_of_reference = [&] {
    reference->stop();
    return reference->left();
  }();
  ASSERT_GT(left_of_reference.size(), left.size());
  // The tone sounded before the take began, so it runs unbroken from the first sample to the
  // last, unless the source itself broke off, or the graph gave the engine a silent cycle (which
  // the engine keeps as it came, in its place).
  EXPECT_LE(breaks_in(left, 440, 48000, 1024), breaks_in(left_of_reference, 440, 48000));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().contains("kept as silence")) << "the engine lost frames";

  ASSERT_TRUE(page.send(R"({"type":"closeInput"})"));
  EXPECT_TRUE(eventually([&] { return !(*shared.recorder.input->info.lock())->has_value(); }));
}

TEST(PipeWireInput, ASinksMonitorChosenByNameIsRecorded) {
  PipeWireServer server;
  ServedEngine served(test_support::local_dev({.frames = "256"}));
  ASSERT_TRUE(served.settled());
  auto& shared = served.shared();
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));

  ASSERT_TRUE(page.send(R"({"type":"openInput","device":"Monitor of orvalune-test-sink"})"));
  ASSERT_TRUE(eventually([&] { return (*shared.recorder.input->info.lock())->has_value(); }));
  EXPECT_EQ((*shared.recorder.input->info.lock())->value().name, "Monitor of orvalune-test-sink");
  // The engine's own note, played into the sink, comes back through its monitor.
  ASSERT_TRUE(page.send(R"({"type":"noteOn","pitch":69,"velocity":110})"));
  EXPECT_TRUE(eventually([&] { return stats_value(page, "inputPeak") > 0.02; }, std::chrono::seconds(60)));
  ASSERT_TRUE(page.send(R"({"type":"noteOff","pitch":69})"));
}

TEST(PipeWireInput, AnInputWhoseServerWasKilledClosesWhenAsked) {
  PipeWireServer server(PipeWireOptions{.sources = {"orvalune-test-mic"}});
  ServedEngine served(test_support::local_dev({.frames = "256"}));
  ASSERT_TRUE(served.settled());
  auto& info = served.shared().recorder.input->info;
  Page page(served.port());
  ASSERT_TRUE(page.open());
  ASSERT_TRUE(page.read_type("hello"));
  ASSERT_TRUE(page.send(R"({"type":"openInput"})"));
  ASSERT_TRUE(eventually([&] { return (*info.lock())->has_value(); }));

  server.kill();
  ASSERT_TRUE(page.send(R"({"type":"closeInput"})"));
  EXPECT_TRUE(eventually([&] { return !(*info.lock())->has_value(); }));
}
