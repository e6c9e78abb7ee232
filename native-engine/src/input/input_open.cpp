// Opening the capture device: choose it, build and start its stream around the capture callback,
// and measure the input latency once the first buffers came.
#include <algorithm>
#include <chrono>
#include <thread>

#include "device/audio_device.hpp"
#include "input/input.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace native_engine::input {

// The steps run from choice to start, and each one that fails returns its own text, so a caller
// never gets an OpenedInput whose stream was not started. The taps are moved into the capture
// callback and cannot be used here afterwards.
std::expected<OpenedInput, std::string> open(audio::DeviceLayer& layer, const std::optional<std::string>& device,
                                             std::uint32_t frames, InputTaps taps) {
  auto listed = layer.devices();
  if (!listed) return std::unexpected(text::fill("No audio inputs: {}", listed.error()));
  auto names = capture_names(*listed);

  // A named device must match exactly, and the first capture entry with that name wins. A name
  // that is not listed ends in an error; there is no fallback to the default input.
  std::optional<audio::LayerDevice> chosen;
  if (!device) {
    chosen = layer.default_input();
  } else {
    for (const auto& entry : *listed)
      if (entry.supports_input && entry.name == *device) {
        chosen = entry;
        break;
      }
  }
  if (!chosen) return std::unexpected(std::string("That audio input is not available"));

  auto config = layer.input_config(*chosen);
  if (!config) return std::unexpected(text::fill("The input has no usable format: {}", config.error()));
  // std::clamp needs low <= high, so a reversed range is ignored like a missing one. With a range
  // of 128 to 1024, a request for 64 becomes 128.
  if (config->buffer_range && config->buffer_range->first <= config->buffer_range->second)
    frames = std::clamp(frames, config->buffer_range->first, config->buffer_range->second);

  // Shared because the callback keeps using it after this function has returned.
  auto latency_ms = std::make_shared<std::atomic<float>>(0.0f);
  const std::uint16_t channels = config->channels;
  const std::uint32_t rate = config->sample_rate;
  auto on_buffer = [taps = std::move(taps), channels, rate, latency_ms](std::span<const float> interleaved,
                                                                        std::chrono::nanoseconds since_capture) mutable noexcept {
    capture_rt(taps, CaptureBuffer{interleaved, channels, std::chrono::steady_clock::now(), since_capture, rate}, *latency_ms);
  };
  // The stream stays open after an error: the layer reports, the engine carries on.
  auto on_error = [](const std::string& text) { log::failure("input", text); };

  auto stream = layer.build_input(*chosen, *config, frames, std::move(on_buffer), std::move(on_error));
  if (!stream) return std::unexpected(text::fill("Could not open the input: {}", stream.error()));
  if (auto started = (*stream)->start(); !started)
    return std::unexpected(text::fill("Could not start the input: {}", started.error()));

  // Gives the first buffers time to arrive, since the latency is read only once below; it is still
  // 0 if nothing stored a value by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return OpenedInput{std::move(*stream),
                     InputInfo{chosen->name, std::move(names), config->sample_rate, latency_ms->load(), channels}};
}

}  // namespace native_engine::input
