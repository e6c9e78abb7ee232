// The engine's own shared output on a real PipeWire server (headless, the test's own): what it
// opens (the default sink, the graph's rate, the period as the node's latency), what the sink
// hears, and how it ends when the server goes, the default sink changes or the sink is chosen by
// name. The ring and the property readers it is built from are tested on their own first.
#include "device/backends/pipewire/frame_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "device/audio_device.hpp"
#include "device/backends/low_latency.hpp"
#include "device/backends/pipewire/graph_props.hpp"
#include "support/eventually.hpp"
#include "support/pipewire_server.hpp"

using namespace native_engine;
using native_engine::pipewire::FrameRing;
using test_support::eventually;
using test_support::MonitorRecording;
using test_support::PipeWireOptions;
using test_support::PipeWireServer;

namespace {

std::vector<float> counting(std::uint32_t from, std::uint32_t frames, std::uint32_t channels) {
  std::vector<float> samples(std::size_t{frames} * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(from * channels + i);
  return samples;
}

}  // namespace

TEST(FrameRing, HandsOnFramesInOrderAcrossItsEndAndFillsWhatIsMissingWithSilence) {
  FrameRing ring(8, 2);
  EXPECT_EQ(ring.write(counting(0, 6, 2)), 6u);
  std::vector<float> out(8, -1.0f);
  EXPECT_EQ(ring.read_rt(out), 4u);
  EXPECT_EQ(out, counting(0, 4, 2));
  EXPECT_EQ(ring.write(counting(6, 5, 2)), 5u);  // wraps past the end
  EXPECT_EQ(ring.write(counting(11, 3, 2)), 1u);  // full: only what fits
  std::vector<float> rest(20, -1.0f);
  EXPECT_EQ(ring.read_rt(rest), 8u);
  std::vector<float> expected = counting(4, 8, 2);
  expected.resize(20, 0.0f);  // the cycle's missing frames are silence
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(ring.queued(), 0u);
}

TEST(FrameRing, RoomKeepsAPeriodOrTheGraphsLastCycleAhead) {
  struct Case {
    std::uint32_t period, asked, queued, room;
  };
  const Case cases[] = {
      {256, 0, 0, 256},     // nothing asked yet: one period ahead
      {256, 256, 0, 256},   // the graph took a period
      {256, 256, 100, 156},
      {256, 64, 192, 64},   // a smaller quantum: refilled by what it took
      {256, 1024, 256, 768},  // a larger quantum than the period: a whole cycle ahead
      {256, 5000, 0, 4096},   // never past the capacity
  };
  for (const auto& c : cases) {
    FrameRing ring(4096, 1);
    std::vector<float> asked(c.asked);
    ring.read_rt(asked);
    ring.write(std::vector<float>(c.queued));
    EXPECT_EQ(ring.room(c.period), c.room) << c.period << " " << c.asked << " " << c.queued;
  }
}

TEST(GraphProps, ReadsTheDefaultSinksNameTheChannelsAndTheSettings) {
  using pipewire::default_node_name;
  EXPECT_EQ(default_node_name(R"({"name":"alsa_output.pci-0000"})"), "alsa_output.pci-0000");
  EXPECT_EQ(default_node_name(R"({ "other": 3, "name": "with \"quote\"" })"), "with \"quote\"");
  for (const char* broken : {"", "{}", R"({"name":3})", R"(["name","x"])", R"({"name":""})", "{\"name\""})
    EXPECT_EQ(default_node_name(broken), std::nullopt) << broken;

  using pipewire::sink_channels;
  EXPECT_EQ(sink_channels("6", "[ FL FR ]"), 6u);
  EXPECT_EQ(sink_channels(std::nullopt, "[ FL FR FC LFE ]"), 4u);
  EXPECT_EQ(sink_channels(std::nullopt, "FL,FR,RL"), 3u);
  EXPECT_EQ(sink_channels("zero", std::nullopt), 2u);
  EXPECT_EQ(sink_channels("1000", std::nullopt), 64u);

  EXPECT_EQ(pipewire::setting_number("48000"), 48000u);
  EXPECT_EQ(pipewire::setting_number("48000x"), std::nullopt);
  EXPECT_EQ(pipewire::setting_number("99999999999"), std::nullopt);
  EXPECT_EQ(pipewire::node_latency(256, 48000), "256/48000");
  EXPECT_EQ(pipewire::node_latency(0, 0), "1/1");
}

namespace {

// A render callback playing a sine at `frequency`; counts its calls.
struct SineOutput {
  explicit SineOutput(double frequency = 440.0) : frequency(frequency) {}
  double frequency;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::int64_t> latency_ns{0};
  double phase = 0;  // output thread
  wasapi_low::OutputLinks links() {
    return {[this](std::span<float> out, std::chrono::nanoseconds latency, std::uint32_t channels,
                   std::uint32_t rate) noexcept {
              for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
                const float sample = 0.5f * static_cast<float>(std::sin(phase));
                phase = std::fmod(phase + 2 * std::numbers::pi * frequency / rate, 2 * std::numbers::pi);
                for (std::uint32_t c = 0; c < channels; ++c) out[i + c] = sample;
              }
              latency_ns.store(latency.count());
              calls.fetch_add(1);
            },
            [](std::uint32_t) {}};
  }
};

// An opened output that a test can end early (`reset`), or the failure text.
struct Opened {
  std::optional<wasapi_low::LowLatencyStream> stream;
  audio::EngineInfo info;
  std::string failure;
  explicit operator bool() const { return stream.has_value(); }
  void reset() { stream.reset(); }
};
Opened open_shared(SineOutput& sine, std::uint32_t frames, std::optional<std::string> device = std::nullopt) {
  auto opened = wasapi_low::open(wasapi_low::platform_audio_system(), sine.links(), std::move(device), frames, {},
                                 wasapi_low::Mode::shared);
  Opened result;
  if (!opened) {
    result.failure = opened.error();
    return result;
  }
  result.stream.emplace(std::move(opened->first));
  result.info = std::move(opened->second);
  return result;
}

// What a recording holds: the sound from its first to its last loud sample, the silences inside
// it (5 ms or more), and the frequency by zero crossings over its longest stretch without one.
struct Heard {
  double frequency = 0;
  std::size_t loud = 0;     // samples between the first and the last loud one
  std::size_t gaps = 0;     // silences inside
  std::size_t longest = 0;  // samples in the longest stretch without a silence
};
Heard hear(const std::vector<float>& samples, unsigned rate) {
  Heard heard;
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > 0.1f) {
      first = std::min(first, i);
      last = i;
    }
  if (first >= last) return heard;
  heard.loud = last - first;
  // The stretches between silences of 5 ms or more.
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  std::size_t begin = first, quiet = 0;
  for (std::size_t i = first; i <= last; ++i) {
    quiet = std::fabs(samples[i]) < 0.01f ? quiet + 1 : 0;
    if (quiet == rate / 200) {
      ++heard.gaps;
      stretches.emplace_back(begin, i + 1 - quiet);
    }
    if (quiet >= rate / 200) begin = i + 1;
  }
  stretches.emplace_back(begin, last + 1);
  std::size_t best_crossings = 0;
  for (const auto& [from, to] : stretches) {
    if (to <= from || to - from <= heard.longest) continue;
    heard.longest = to - from;
    best_crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
      if ((samples[i - 1] < 0) != (samples[i] < 0)) ++best_crossings;
  }
  heard.frequency = heard.longest ? best_crossings / 2.0 / (static_cast<double>(heard.longest) / rate) : 0;
  return heard;
}

// The node latency pw-dump shows for the engine's stream, empty when it has no node.
std::string engine_node_latency(const PipeWireServer& server) {
  const std::string dump = server.dump();
  const auto node = dump.find("\"node.name\": \"orvalune-engine\"");
  if (node == std::string::npos) return {};
  const auto object_start = dump.rfind("\"id\":", node);
  const auto key = dump.find("\"node.latency\": \"", object_start);
  if (key == std::string::npos) return {};
  const auto start = key + 17;
  return dump.substr(start, dump.find('"', start) - start);
}

}  // namespace

class PipeWireOutput : public ::testing::Test {
protected:
  void SetUp() override {
    audio::OUTPUT_LOST.store(false);
    audio::OUTPUT_UNDERRUNS.store(0);
  }
};

TEST_F(PipeWireOutput, AsksTheGraphForThePeriodAtTheGraphsRate) {
  struct Case {
    unsigned rate;
    std::uint32_t frames;
    const char* driver;
    const char* latency;
  };
  const Case cases[] = {
      {48000, 256, "PipeWire low latency · 5.3 ms periods", "256/48000"},
      {48000, 128, "PipeWire low latency · 2.7 ms periods", "128/48000"},
      {44100, 128, "PipeWire low latency · 2.9 ms periods", "128/44100"},
  };
  for (const auto& c : cases) {
    PipeWireServer server(PipeWireOptions{.rate = c.rate, .sinks = {"first-sink", "second-sink"}});
    SineOutput sine;
    auto opened = open_shared(sine, c.frames);
    ASSERT_TRUE(opened) << opened.failure;
    EXPECT_EQ(opened.info.device, "first-sink");
    EXPECT_EQ(opened.info.driver, c.driver);
    EXPECT_EQ(opened.info.sample_rate, c.rate);
    EXPECT_EQ(opened.info.frames, c.frames);
    EXPECT_TRUE(eventually([&] { return engine_node_latency(server) == c.latency; })) << engine_node_latency(server);
    // The graph runs at the period (its default quantum is 1024), within the profiler's rounding.
    std::optional<unsigned> quantum;
    EXPECT_TRUE(eventually([&] {
      quantum = server.quantum();
      return quantum && *quantum + 1 >= c.frames && *quantum <= c.frames + 1;
    })) << quantum.value_or(0);
    // What the render callback is told: the period and what the server says its stream adds.
    ASSERT_TRUE(eventually([&] { return sine.calls.load() > 20; }));
    EXPECT_GE(sine.latency_ns.load(), std::int64_t{c.frames} * 1'000'000'000 / c.rate);
  }
}

// Heard through the sink's monitor: the pitch, no silence inside the sound, and every period the
// graph asked for filled in time (a lost one would be counted). Generous periods, for the output
// and the recorder alike: a loaded machine may miss a 5 ms deadline now and then, and the latency
// figures come from scripts/bench-pipewire.
TEST_F(PipeWireOutput, TheSinkHearsTheSoundAtItsPitchWithoutGaps) {
  for (const unsigned rate : {48000u, 44100u}) {
    PipeWireServer server(PipeWireOptions{.rate = rate});
    MonitorRecording monitor(server, server.options().sinks.front(), rate, 2048);
    SineOutput sine(440.0);
    auto opened = open_shared(sine, 2048);
    ASSERT_TRUE(opened) << opened.failure;
    ASSERT_TRUE(eventually([&] { return hear(monitor.left(), rate).loud > 2 * rate; }, std::chrono::seconds(60)));
    opened.reset();
    monitor.stop();
    const auto heard = hear(monitor.left(), rate);
    EXPECT_GT(heard.longest, rate / 2) << rate;
    EXPECT_NEAR(heard.frequency, 440.0, 3.0) << rate;  // a wrong rate is 35 Hz off or more
    EXPECT_EQ(audio::OUTPUT_UNDERRUNS.load(), 0u) << rate;
    EXPECT_EQ(heard.gaps, 0u) << rate;
    EXPECT_FALSE(audio::OUTPUT_LOST.load());
  }
}

TEST_F(PipeWireOutput, OpensASinkByItsNameAndTheDefaultForANameNoSinkHas) {
  PipeWireServer server(PipeWireOptions{.sinks = {"first-sink", "second-sink"}});
  SineOutput sine;
  auto named = open_shared(sine, 256, "second-sink");
  ASSERT_TRUE(named) << named.failure;
  EXPECT_EQ(named.info.device, "second-sink");
  named.reset();
  auto unknown = open_shared(sine, 256, "no such sink");
  ASSERT_TRUE(unknown) << unknown.failure;
  EXPECT_EQ(unknown.info.device, "first-sink");
}

TEST_F(PipeWireOutput, IsLostWhenTheServerIsKilledAndOpensAgainOnceItIsBack) {
  PipeWireServer server;
  SineOutput sine;
  auto opened = open_shared(sine, 256);
  ASSERT_TRUE(opened) << opened.failure;
  ASSERT_TRUE(eventually([&] { return sine.calls.load() > 50; }));
  server.kill();
  EXPECT_TRUE(eventually([] { return audio::OUTPUT_LOST.load(); }));
  opened.reset();  // the output thread has ended: this only joins it

  auto while_down = open_shared(sine, 256);
  ASSERT_FALSE(while_down);
  EXPECT_EQ(while_down.failure, "Low-latency output: no device: No PipeWire server answers (0x88890010)");

  server.start();
  audio::OUTPUT_LOST.store(false);
  const auto before = sine.calls.load();
  auto again = open_shared(sine, 256);
  ASSERT_TRUE(again) << again.failure;
  EXPECT_TRUE(eventually([&] { return sine.calls.load() > before + 50; }));
  EXPECT_FALSE(audio::OUTPUT_LOST.load());
}

TEST_F(PipeWireOutput, FollowingTheDefaultSinkIsLostWhenItChangesAndANamedSinkPlaysOn) {
  PipeWireServer server(PipeWireOptions{.sinks = {"first-sink", "second-sink"}});
  SineOutput by_name;
  auto named = open_shared(by_name, 256, "first-sink");
  ASSERT_TRUE(named) << named.failure;
  server.set_default_sink("second-sink");
  ASSERT_TRUE(eventually([&] { return server.default_sink() == "second-sink"; }));
  const auto before = by_name.calls.load();
  EXPECT_TRUE(eventually([&] { return by_name.calls.load() > before + 50; }));
  EXPECT_FALSE(audio::OUTPUT_LOST.load());
  named.reset();

  SineOutput following;
  auto opened = open_shared(following, 256);
  ASSERT_TRUE(opened) << opened.failure;
  EXPECT_EQ(opened.info.device, "second-sink");
  server.set_default_sink("first-sink");
  EXPECT_TRUE(eventually([] { return audio::OUTPUT_LOST.load(); }));
  opened.reset();
  audio::OUTPUT_LOST.store(false);
  auto reopened = open_shared(following, 256);
  ASSERT_TRUE(reopened) << reopened.failure;
  EXPECT_EQ(reopened.info.device, "first-sink");
}
