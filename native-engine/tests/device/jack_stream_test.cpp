// The device layer's own JACK streams on private JACK dummy servers: a server that shuts a stream
// down is reported at once.
#include "device/jack_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "device/audio_device.hpp"
#include "support/audio_rig.hpp"
#include "support/jack_server.hpp"
#include "support/test_engine.hpp"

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

std::optional<LayerDevice> first_input(DeviceLayer& layer) {
  auto listed = layer.devices();
  if (!listed) return std::nullopt;
  for (const auto& device : *listed)
    if (device.supports_input) return device;
  return std::nullopt;
}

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
  auto device = first_input(layer);
  if (!device) return nullptr;
  auto config = layer.input_config(*device);
  if (!config) return nullptr;
  auto stream = layer.build_input(
      *device, *config, 256, [](std::span<const float>, std::chrono::nanoseconds) noexcept {},
      [told](const std::string& text) { told->add(text); });
  if (!stream || !(*stream)->start()) return nullptr;
  return std::move(*stream);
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
