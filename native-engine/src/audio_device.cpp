/*
 * Connects the engine to the system's audio outputs through RtAudio. A caller lists the devices or
 * takes the default, asks for that device's configuration, builds a stream from it and starts it;
 * from then on RtAudio calls back on its own thread and each buffer goes to render_buffer.
 * RtAudio's exceptions are caught here and come back as error texts, an empty optional or a log
 * entry. Errors reported through the callback instead are logged and raise a shared flag.
 */
#include "audio_device.hpp"

#include <rtaudio/RtAudio.h>

#include <span>

#include "audio.hpp"
#include "log.hpp"

namespace native_engine::audio {
namespace {

// What the data callback needs; owned by the stream, so its address stays put while it runs.
struct CallbackContext {
  // Shared ownership keeps the state alive for as long as the stream can call back.
  std::shared_ptr<Guarded<AudioState>> audio;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  // Stays zero when the layer reports no latency.
  std::chrono::nanoseconds delay{0};
};

// Output thread.
int on_buffer(void* output, void*, unsigned int frames, double, RtAudioStreamStatus, void* user) {
  auto& context = *static_cast<CallbackContext*>(user);
  std::span<float> out(static_cast<float*>(output), static_cast<std::size_t>(frames) * context.channels);
  render_buffer(*context.audio, out, context.delay, context.channels, context.rate);
  // Zero tells RtAudio to keep the stream running.
  return 0;
}

// Holds no state: the host's next check reopens the output.
void on_stream_error(RtAudioError::Type, const std::string& text) {
  log::failure("audio", text);
  OUTPUT_LOST.store(true);
}

// Owns an open stream together with the context its callback reads. Members are destroyed in
// reverse order, so context_ goes before layer_; the destructor therefore stops and closes the
// stream first, while the context still exists.
class RtStream final : public LayerStream {
public:
  RtStream(std::unique_ptr<RtAudio> layer, std::unique_ptr<CallbackContext> context, std::uint32_t frames)
      : layer_(std::move(layer)), context_(std::move(context)), frames_(frames) {}
  ~RtStream() override {
    // An exception leaving a destructor would end the program, so a failed stop or close is only
    // logged.
    try {
      if (layer_->isStreamRunning()) layer_->stopStream();
      if (layer_->isStreamOpen()) layer_->closeStream();
    } catch (const RtAudioError& error) {
      log::failure("audio", error.getMessage());
    }
  }

  std::expected<void, std::string> start() override {
    try {
      layer_->startStream();
    } catch (const RtAudioError& error) {
      return std::unexpected(error.getMessage());
    }
    // With an error callback installed the layer reports a failed start there instead of throwing.
    if (!layer_->isStreamRunning()) return std::unexpected(std::string("the stream did not start"));
    return {};
  }
  std::uint32_t frames() const override { return frames_; }

private:
  std::unique_ptr<RtAudio> layer_;
  std::unique_ptr<CallbackContext> context_;
  std::uint32_t frames_;
};

// Each call makes its own RtAudio object and keeps nothing, so the one shared instance has no
// state to protect. A device id is an index into the devices present at that call and may name
// another device once the set changes.
class RtDeviceLayer final : public DeviceLayer {
public:
  std::expected<std::vector<LayerDevice>, std::string> devices() override {
    try {
      RtAudio layer;
      std::vector<LayerDevice> listed;
      const unsigned count = layer.getDeviceCount();
      for (unsigned id = 0; id < count; ++id) {
        const auto info = layer.getDeviceInfo(id);
        // Skipping keeps the remaining ids as they are: if device 1 cannot be probed, the list
        // holds ids 0 and 2. Devices without outputs stay listed, marked as such.
        if (!info.probed) continue;
        listed.push_back({info.name, id, info.outputChannels > 0});
      }
      return listed;
    } catch (const RtAudioError& error) {
      return std::unexpected(error.getMessage());
    }
  }

  std::optional<LayerDevice> default_output() override {
    try {
      RtAudio layer;
      const unsigned count = layer.getDeviceCount();
      const unsigned id = layer.getDefaultOutputDevice();
      // Also covers a machine with no devices, where the count is 0 and no id can be valid.
      if (id >= count) return std::nullopt;
      const auto info = layer.getDeviceInfo(id);
      if (!info.probed || info.outputChannels == 0) return std::nullopt;
      return LayerDevice{info.name, id, true};
    } catch (const RtAudioError&) {
      return std::nullopt;
    }
  }

  std::expected<OutputConfig, std::string> output_config(const LayerDevice& device) override {
    try {
      RtAudio layer;
      const auto info = layer.getDeviceInfo(device.id);
      if (!info.probed || info.outputChannels == 0) return std::unexpected(std::string("the device gives no output"));
      std::uint32_t rate = info.preferredSampleRate;
      // Without a preferred rate the last one listed is taken.
      if (rate == 0 && !info.sampleRates.empty()) rate = info.sampleRates.back();
      if (rate == 0) return std::unexpected(std::string("the device names no sample rate"));
      // The layer reports no buffer-size range.
      return OutputConfig{static_cast<std::uint16_t>(std::min(info.outputChannels, 65535u)), rate, std::nullopt};
    } catch (const RtAudioError& error) {
      return std::unexpected(error.getMessage());
    }
  }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_output(
      const LayerDevice& device, const OutputConfig& config, std::uint32_t frames,
      std::shared_ptr<Guarded<AudioState>> audio) override {
    try {
      auto layer = std::make_unique<RtAudio>();
      auto context = std::make_unique<CallbackContext>();
      context->audio = std::move(audio);
      context->channels = config.channels;
      context->rate = config.sample_rate;
      RtAudio::StreamParameters parameters;
      parameters.deviceId = device.id;
      parameters.nChannels = config.channels;
      parameters.firstChannel = 0;
      RtAudio::StreamOptions options;
      options.streamName = "orvalune";
      // Passed by pointer: RtAudio may replace the requested size with the one it settled on, and
      // that is what frames() later returns.
      unsigned int buffer_frames = frames;
      layer->openStream(&parameters, nullptr, RTAUDIO_FLOAT32, config.sample_rate, &buffer_frames, &on_buffer,
                        context.get(), &options, &on_stream_error);
      // With an error callback installed, a failed open may be reported there and not thrown, so
      // the result is checked as well.
      if (!layer->isStreamOpen()) return std::unexpected(std::string("the stream did not open"));
      // The stream's own latency, the best timing the layer offers for when a buffer is heard.
      const long latency = layer->getStreamLatency();
      // Frames become nanoseconds: 480 at 48000 Hz give 10,000,000, or 10 ms. Widening first
      // matters because the product exceeds 32 bits. The stream has not been started yet, so no
      // callback reads the delay while it is written.
      if (latency > 0 && config.sample_rate > 0)
        context->delay = std::chrono::nanoseconds(static_cast<std::int64_t>(latency) * 1'000'000'000 / config.sample_rate);
      return std::make_unique<RtStream>(std::move(layer), std::move(context), buffer_frames);
    } catch (const RtAudioError& error) {
      return std::unexpected(error.getMessage());
    }
  }
};

class SystemClock final : public HostClock {
public:
  // Uses the same conversion as the render callback's LAST_CALLBACK_MS, so the two can be
  // compared; wall() can jump when the system time is set.
  std::uint64_t monotonic_ms() override { return clock_ms::since_start(std::chrono::steady_clock::now()); }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<DeviceLayer> rt_device_layer() {
  // Built on the first call, which the language guards against concurrent callers; later calls
  // share the same object.
  static const auto layer = std::make_shared<RtDeviceLayer>();
  return layer;
}

std::shared_ptr<HostClock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace native_engine::audio
