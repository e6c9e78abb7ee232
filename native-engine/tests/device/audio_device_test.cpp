// The device layer over RtAudio on private JACK dummy servers: the server named by the
// environment is the one reached, an output stream opens on it, and a capture
// stream hands over what a JACK client plays into it, with its capture timing.
#include "device/audio_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <thread>

#include "audio/audio.hpp"
#include "support/audio_rig.hpp"
#include "support/jack_server.hpp"
#include "support/test_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/layer_devices.hpp"

using namespace native_engine;
using namespace native_engine::audio;
using namespace std::chrono_literals;

TEST(AudioDevice, OpensAnOutputOnTheJackServerNamedByTheEnvironment) {
  test_support::JackServer mine(48000, 256);  // sets JACK_DEFAULT_SERVER to its own name
  auto layer = rt_device_layer();

  auto output = layer->default_output();
  ASSERT_TRUE(output);
  auto config = layer->output_config(*output);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_GE(config->channels, 1u);

  auto stream = layer->build_output(*output, *config, 256, test_support::renders(test_support::make_audio_state()));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  EXPECT_EQ((*stream)->frames(), 256u);
  test_support::JackProbe probe("listener");
  EXPECT_EQ(probe.listen_to("orvalune:"), static_cast<int>(config->channels));
}

TEST(AudioDevice, ACaptureStreamHandsOverWhatItIsPlayed) {
  test_support::JackServer server(48000, 256);
  auto layer = rt_device_layer();
  auto device = test_support::first_input(*layer);
  ASSERT_TRUE(device);
  EXPECT_EQ(layer->default_input(), device);
  auto config = layer->input_config(*device);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 48000u);

  struct Seen {
    std::atomic<std::uint32_t> peak_bits{0};
    std::atomic<std::int64_t> since_capture_ns{-1};
    std::atomic<int> buffers{0};
    std::atomic<bool> whole_frames{true};
  };
  auto seen = std::make_shared<Seen>();
  const std::uint16_t channels = config->channels;
  auto stream = layer->build_input(
      *device, *config, 256,
      [seen, channels](std::span<const float> in, std::chrono::nanoseconds since_capture) noexcept {
        float peak = std::bit_cast<float>(seen->peak_bits.load());
        for (float sample : in) peak = std::max(peak, std::fabs(sample));
        seen->peak_bits.store(std::bit_cast<std::uint32_t>(peak));
        seen->since_capture_ns.store(since_capture.count());
        if (in.size() % channels != 0) seen->whole_frames.store(false);
        seen->buffers.fetch_add(1);
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());

  test_support::JackProbe probe("player");
  probe.set_signal([](std::uint64_t) { return 0.25f; });
  EXPECT_GE(probe.play_into("orvalune-input:"), 1);
  EXPECT_TRUE(test_support::eventually([&] { return std::bit_cast<float>(seen->peak_bits.load()) > 0.2f; }))
      << "buffers seen: " << seen->buffers.load();
  EXPECT_FLOAT_EQ(std::bit_cast<float>(seen->peak_bits.load()), 0.25f);
  EXPECT_TRUE(seen->whole_frames.load());
  // At least one buffer (256 frames at 48 kHz) passed between capture and the callback.
  EXPECT_GE(seen->since_capture_ns.load(), 256LL * 1'000'000'000 / 48000);

  // Dropping the stream ends the callbacks.
  stream->reset();
  const int after_close = seen->buffers.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen->buffers.load(), after_close);
}

TEST(AudioDevice, WithoutAServerOrSoundCardTheLayerListsNothing) {
  if (::access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has a sound card";
  test_support::ScopedEnv server("JACK_DEFAULT_SERVER", "orvalune-test-nobody-" + std::to_string(::getpid()));
  auto layer = rt_device_layer();
  auto listed = layer->devices();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(layer->default_output(), std::nullopt);
  EXPECT_EQ(layer->default_input(), std::nullopt);
}

TEST(AudioDevice, AnOutputWhoseServerWentAwayIsDroppedWithoutWaiting) {
  test_support::JackServer server(48000, 256);
  auto layer = rt_device_layer();
  auto output = layer->default_output();
  ASSERT_TRUE(output) << "the server lists no output";
  auto config = layer->output_config(*output);
  ASSERT_TRUE(config) << config.error();
  auto stream = layer->build_output(*output, *config, 256, test_support::renders(test_support::make_audio_state()));
  ASSERT_TRUE(stream) << stream.error();
  const auto started = (*stream)->start();
  ASSERT_TRUE(started) << started.error();
  const auto before = LAST_CALLBACK_MS.load();
  ASSERT_TRUE(test_support::eventually([&] { return LAST_CALLBACK_MS.load() != before; }, 20s)) << "the output never asked for sound";

  // Dropping a stream whose server went away calls nothing of the dead client: it neither waits
  // for a buffer that never comes nor closes what libjack releases itself.
  server.stop();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    stream->reset();
    dropped = true;
  });
  const bool done = test_support::eventually([&] { return dropped.load(); }, 30s);
  EXPECT_TRUE(done) << "dropping the stream hangs";
  if (done) dropper.join();
  else dropper.detach();

  // The server back: an output opens again.
  server.start();
  auto again = layer->default_output();
  ASSERT_TRUE(again) << "the restarted server lists no output";
  auto reopened = layer->build_output(*again, *config, 256, test_support::renders(test_support::make_audio_state()));
  ASSERT_TRUE(reopened) << reopened.error();
  const auto restarted = (*reopened)->start();
  EXPECT_TRUE(restarted) << restarted.error();
}
