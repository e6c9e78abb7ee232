// The device layer on a private PulseAudio server, over libpulse: the server's sinks and sources
// are the layer's devices with the server's defaults, a monitor never the default input; an output
// is heard on the sink at its pitch without gaps, rendered on a real-time thread where the system
// grants it, with the delay the server says and a latency that follows the asked buffer; a server
// that goes away is told once and nothing spins; a capture stream hands over what the source
// captures.
#include "device/audio_device.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "device/real_time.hpp"

#include "support/eventually.hpp"
#include "support/pitch.hpp"
#include "support/pulse_server.hpp"
#include "support/scoped_env.hpp"
#include "support/take_audio.hpp"

using namespace native_engine;
using namespace native_engine::audio;
using namespace std::chrono_literals;
using test_support::longest_gap;
using test_support::PulseServer;

namespace {

// What a render callback saw: how often it ran, and the delays it was given.
struct PulseSeen {
  std::atomic<std::uint64_t> buffers{0};
  std::atomic<std::int64_t> most_delay_ns{0};
  std::atomic<std::uint64_t> frame{0};  // the tone's running frame
  std::atomic<int> policy{-1};           // the rendering thread's scheduling policy
};

// Plays a continuous sine of `hz` on every channel.
RenderCallback pulse_tone(std::shared_ptr<PulseSeen> seen, double hz) {
  return [seen, hz](std::span<float> out, std::chrono::nanoseconds delay, std::uint32_t channels,
                    std::uint32_t rate) noexcept {
    const std::size_t frames = out.size() / channels;
    std::uint64_t frame = seen->frame.load(std::memory_order_relaxed);
    for (std::size_t f = 0; f < frames; ++f, ++frame) {
      const float sample = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
      for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = sample;
    }
    seen->frame.store(frame, std::memory_order_relaxed);
    if (seen->buffers.load() > 4) {  // the first requests fill the server's buffer from empty
      seen->most_delay_ns.store(std::max(seen->most_delay_ns.load(), static_cast<std::int64_t>(delay.count())));
    }
    int policy = 0;
    sched_param priority{};
    if (pthread_getschedparam(pthread_self(), &policy, &priority) == 0) seen->policy.store(policy);
    seen->buffers.fetch_add(1);
  };
}

std::optional<LayerDevice> pulse_named(DeviceLayer& layer, const std::string& name) {
  auto listed = layer.devices();
  if (!listed) return std::nullopt;
  for (const auto& device : *listed)
    if (device.name == name) return device;
  return std::nullopt;
}

}  // namespace

TEST(PulseDevice, TheServersSinksAndSourcesAreTheDevicesAndAMonitorIsNeverTheDefaultInput) {
  struct Case {
    bool tone_source;
    std::optional<std::string> default_input;
  };
  for (const auto& c : {Case{false, std::nullopt}, Case{true, PulseServer::tone_description}}) {
    PulseServer server({.tone_source = c.tone_source});
    auto layer = rt_device_layer();
    auto listed = layer->devices();
    ASSERT_TRUE(listed) << listed.error();
    const auto output = layer->default_output();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->name, PulseServer::sink_description);
    EXPECT_TRUE(output->supports_output);
    const auto monitor = pulse_named(*layer, std::string("Monitor of ") + PulseServer::sink_description);
    ASSERT_TRUE(monitor) << "the sink's monitor can still be chosen";
    EXPECT_TRUE(monitor->supports_input);
    const auto input = layer->default_input();
    EXPECT_EQ(input ? std::optional(input->name) : std::nullopt, c.default_input) << c.tone_source;
    auto config = layer->output_config(*output);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->sample_rate, 48000u);
    EXPECT_EQ(config->channels, 2u);
  }
}

TEST(PulseDevice, AnOutputIsHeardOnTheSinkAtItsPitchWithoutGaps) {
  PulseServer server;
  auto layer = rt_device_layer();
  auto output = layer->default_output();
  ASSERT_TRUE(output);
  auto config = layer->output_config(*output);
  ASSERT_TRUE(config) << config.error();
  auto seen = std::make_shared<PulseSeen>();
  // A buffer that a loaded machine running this under the sanitizers keeps fed: a gap here is the
  // stream's, not the machine's.
  auto stream = layer->build_output(*output, *config, 1024, pulse_tone(seen, 1000.0));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->driver(), "PulseAudio");
  test_support::PulseRecording recording(server);
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(test_support::eventually([&] { return recording.samples().size() > 2 * 48000 * 2; }, 30s));
  const auto left = recording.last_left(1.5);
  EXPECT_NEAR(test_support::frequency_of(left, 48000), 1000.0, 5.0);
  EXPECT_LT(longest_gap(left), 8u) << "the output played with gaps";
  EXPECT_GT(seen->most_delay_ns.load(), 0) << "the server's latency is given with the blocks";
  // Where the system grants it, the thread that renders is in the real-time class.
  const bool granted = real_time_priority().has_value();
  EXPECT_EQ(seen->policy.load(), granted ? SCHED_FIFO : SCHED_OTHER);
}

// The server's buffer is asked from the requested frames: a small buffer gives a small latency,
// a large one a large latency (the server's own default lies far above the small one).
TEST(PulseDevice, TheLatencyFollowsTheAskedBuffer) {
  PulseServer server;
  auto layer = rt_device_layer();
  auto output = layer->default_output();
  ASSERT_TRUE(output);
  auto config = layer->output_config(*output);
  ASSERT_TRUE(config);
  std::map<std::uint32_t, std::int64_t> most;
  for (std::uint32_t frames : {256u, 4096u}) {
    auto seen = std::make_shared<PulseSeen>();
    auto stream = layer->build_output(*output, *config, frames, pulse_tone(seen, 500.0));
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    ASSERT_TRUE(test_support::eventually([&] { return seen->buffers.load() > 40; }, 30s)) << frames;
    most[frames] = seen->most_delay_ns.load();
    EXPECT_GT(seen->most_delay_ns.load(), 0) << frames;
  }
  // 3 periods of 256 frames are 16 ms; the server's default would be about 2 s.
  EXPECT_LT(most[256], 200'000'000) << "latency at 256 frames: " << most[256] / 1e6 << " ms";
  EXPECT_GT(most[4096], most[256]);
}

TEST(PulseDevice, AServerThatGoesAwayIsToldOnceAndTheStreamRendersNoMore) {
  PulseServer server;
  auto layer = rt_device_layer();
  auto output = layer->default_output();
  ASSERT_TRUE(output);
  auto config = layer->output_config(*output);
  ASSERT_TRUE(config);
  auto seen = std::make_shared<PulseSeen>();
  auto stream = layer->build_output(*output, *config, 256, pulse_tone(seen, 500.0));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(test_support::eventually([&] { return seen->buffers.load() > 20; }, 30s));
  OUTPUT_LOST = false;
  testing::internal::CaptureStderr();
  server.kill();
  EXPECT_TRUE(test_support::eventually([&] { return OUTPUT_LOST.load(); }, 30s));
  std::this_thread::sleep_for(300ms);
  const auto after = seen->buffers.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen->buffers.load(), after) << "the stream renders on with no server";
  stream->reset();  // does not wait for a server that is gone
  const std::string err = testing::internal::GetCapturedStderr();
  const auto told = err.find("[audio] the PulseAudio server ended the output: ");
  EXPECT_NE(told, std::string::npos) << err;
  EXPECT_EQ(err.find("[audio] the PulseAudio server ended", told + 1), std::string::npos) << "told twice: " << err;
  OUTPUT_LOST = false;
}

TEST(PulseDevice, ACaptureStreamHandsOverWhatTheSourceCaptures) {
  PulseServer server({.tone_source = true});
  auto layer = rt_device_layer();
  auto input = layer->default_input();
  ASSERT_TRUE(input);
  auto config = layer->input_config(*input);
  ASSERT_TRUE(config) << config.error();
  struct Captured {
    std::mutex lock;  // test code: the callback may take it
    std::vector<float> first_channel;
    std::atomic<std::int64_t> since_capture_ns{-1};
  };
  auto captured = std::make_shared<Captured>();
  const std::uint16_t channels = config->channels;
  auto stream = layer->build_input(
      *input, *config, 256,
      [captured, channels](std::span<const float> in, std::chrono::nanoseconds since) noexcept {
        std::lock_guard guard(captured->lock);
        for (std::size_t i = 0; i < in.size(); i += channels) captured->first_channel.push_back(in[i]);
        captured->since_capture_ns.store(since.count());
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ((*stream)->driver(), "PulseAudio");
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard guard(captured->lock);
    return captured->first_channel.size() > 48000;
  }, 30s));
  std::vector<float> samples;
  {
    std::lock_guard guard(captured->lock);
    samples = captured->first_channel;
  }
  EXPECT_NEAR(test_support::frequency_of(samples, config->sample_rate), PulseServer::tone_hz, 3.0);
  EXPECT_GE(captured->since_capture_ns.load(), 0);
}
