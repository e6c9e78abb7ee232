#include "device/audio_device.hpp"

#include <rtaudio/RtAudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "device/jack_capture.hpp"
#include "device/jack_presence.hpp"
#include "device/jack_stream.hpp"
#include "device/pulse_server.hpp"
#include "device/pulse_stream.hpp"
#include "base/log.hpp"

namespace native_engine::audio {
namespace {

// The layer's API for this call: JACK when a JACK server answers (JACK2, PipeWire's JACK), else
// PulseAudio when a PulseAudio server (or pipewire-pulse) lists devices, else ALSA with a sound
// card. None: the layer has no devices. `pulse` receives the PulseAudio server's listing.
std::optional<RtAudio::Api> chosen_api(pulse_server::Listing& pulse) {
  if (jack_presence::server_answers()) return RtAudio::UNIX_JACK;
  if (auto listing = pulse_server::list(); listing && (!listing->sinks.empty() || !listing->sources.empty())) {
    pulse = std::move(*listing);
    return RtAudio::LINUX_PULSE;
  }
  if (::access("/dev/snd", F_OK) == 0) return RtAudio::LINUX_ALSA;
  return std::nullopt;
}

const char* driver_of(RtAudio::Api api) {
  switch (api) {
    case RtAudio::UNIX_JACK:
      return "JACK";
    case RtAudio::LINUX_PULSE:
      return "PulseAudio";
    default:
      return "ALSA";
  }
}

std::unique_ptr<RtAudio> make_layer(RtAudio::Api api) {
  auto layer = std::make_unique<RtAudio>(api);
  layer->showWarnings(false);
  return layer;
}

// The device layer reports stream errors through one callback without user data. While the host
// thread opens or starts a stream, an error belongs to that call (`pending_error`); any other is
// the running stream's, given to the output's or the capture's handler.
thread_local std::string* pending_error = nullptr;
std::atomic<StreamErrorCallback*> capture_error_handler{nullptr};

bool is_warning(RtAudioError::Type type) {
  return type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING;
}

// Holds no state: the host's next check reopens the output.
void output_lost(const std::string& text) {
  log::failure("audio", text);
  OUTPUT_LOST.store(true);
}

void on_output_error(RtAudioError::Type type, const std::string& text) {
  if (is_warning(type)) return;
  if (pending_error) {
    *pending_error = text;
    return;
  }
  output_lost(text);
}

void on_capture_error(RtAudioError::Type type, const std::string& text) {
  if (is_warning(type)) return;
  if (pending_error) {
    *pending_error = text;
    return;
  }
  if (auto* handler = capture_error_handler.load()) (*handler)(text);
}

// Runs a layer call on the host thread; the layer's error text when it throws or reports one.
template <class Call>
std::optional<std::string> layer_call(Call&& call) {
  std::string reported;
  pending_error = &reported;
  std::optional<std::string> failure;
  try {
    call();
  } catch (const RtAudioError& error) {
    failure = error.getMessage();
  }
  pending_error = nullptr;
  if (!failure && !reported.empty()) failure = std::move(reported);
  return failure;
}

std::chrono::nanoseconds frames_to_time(long frames, std::uint32_t rate) {
  if (frames <= 0 || rate == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1'000'000'000 / rate);
}

// What the output's data callback needs; owned by the stream, so its address stays put while it runs.
struct OutputContext {
  RenderCallback render;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::chrono::nanoseconds delay{0};
};

struct CaptureContext {
  CaptureCallback on_buffer;
  StreamErrorCallback on_error;
  std::uint32_t channels = 0;
  std::chrono::nanoseconds since_capture{0};
};

// Output thread.
int on_output_buffer(void* output, void*, unsigned int frames, double, RtAudioStreamStatus, void* user) {
  auto& context = *static_cast<OutputContext*>(user);
  std::span<float> out(static_cast<float*>(output), static_cast<std::size_t>(frames) * context.channels);
  context.render(out, context.delay, context.channels, context.rate);
  return 0;
}

// Capture thread.
int on_capture_buffer(void*, void* input, unsigned int frames, double, RtAudioStreamStatus, void* user) {
  auto& context = *static_cast<CaptureContext*>(user);
  if (!input) return 0;
  std::span<const float> in(static_cast<const float*>(input), static_cast<std::size_t>(frames) * context.channels);
  context.on_buffer(in, context.since_capture);
  return 0;
}

class RtStream final : public LayerStream {
public:
  RtStream(std::unique_ptr<RtAudio> layer, std::shared_ptr<void> context, std::uint32_t frames)
      : layer_(std::move(layer)), context_(std::move(context)), frames_(frames) {}
  std::string driver() const override { return driver_of(layer_->getCurrentApi()); }
  ~RtStream() override {
    // Closing stops a running stream at once; stopping first would wait for the last buffer to
    // play, which never happens once the device stopped calling back. Errors while closing
    // concern nobody any more.
    layer_call([&] {
      if (layer_->isStreamOpen()) layer_->closeStream();
    });
  }

  std::expected<void, std::string> start() override {
    if (auto failure = layer_call([&] { layer_->startStream(); })) return std::unexpected(*failure);
    if (!layer_->isStreamRunning()) return std::unexpected(std::string("the stream did not start"));
    return {};
  }
  std::uint32_t frames() const override { return frames_; }

private:
  std::unique_ptr<RtAudio> layer_;
  std::shared_ptr<void> context_;  // outlives the stream: the callbacks use it until it closes
  std::uint32_t frames_;
};

// The capture stream, which also owns the handler its error callback reaches.
class RtCaptureStream final : public LayerStream {
public:
  RtCaptureStream(std::unique_ptr<RtAudio> layer, std::shared_ptr<CaptureContext> context, std::uint32_t frames)
      : context_(context), stream_(std::move(layer), std::move(context), frames) {
    capture_error_handler.store(&context_->on_error);
  }
  ~RtCaptureStream() override {
    StreamErrorCallback* mine = &context_->on_error;
    capture_error_handler.compare_exchange_strong(mine, nullptr);
  }
  std::expected<void, std::string> start() override { return stream_.start(); }
  std::uint32_t frames() const override { return stream_.frames(); }
  std::string driver() const override { return stream_.driver(); }

private:
  std::shared_ptr<CaptureContext> context_;
  RtStream stream_;  // declared last: closed before the handler is let go
};

// A stream on a JACK server, through the layer's own client.
class JackLayerStream final : public LayerStream {
public:
  explicit JackLayerStream(std::unique_ptr<jack_stream::Stream> stream) : stream_(std::move(stream)) {}
  std::expected<void, std::string> start() override { return stream_->start(); }
  std::uint32_t frames() const override { return stream_->frames(); }
  std::string driver() const override { return "JACK"; }

private:
  std::unique_ptr<jack_stream::Stream> stream_;
};

// A stream on a PulseAudio server, over libpulse.
class PulseLayerStream final : public LayerStream {
public:
  explicit PulseLayerStream(std::unique_ptr<pulse_stream::Stream> stream) : stream_(std::move(stream)) {}
  std::expected<void, std::string> start() override { return stream_->start(); }
  std::uint32_t frames() const override { return stream_->frames(); }
  std::string driver() const override { return "PulseAudio"; }

private:
  std::unique_ptr<pulse_stream::Stream> stream_;
};

// The main-loop thread of a PulseAudio stream: the delay comes with every block, as the server
// says it then.
void on_pulse_output(float* data, std::size_t frames, std::chrono::nanoseconds delay, void* user) {
  auto& context = *static_cast<OutputContext*>(user);
  context.render(std::span<float>(data, frames * context.channels), delay, context.channels, context.rate);
}
void on_pulse_capture(float* data, std::size_t frames, std::chrono::nanoseconds delay, void* user) {
  auto& context = *static_cast<CaptureContext*>(user);
  context.on_buffer(std::span<const float>(data, frames * context.channels), delay);
}

// One listing of the chosen API's devices, with what each offers.
struct Listing {
  RtAudio::Api api{};
  std::vector<RtAudio::DeviceInfo> infos;  // by device id; unprobed devices left out of `devices`
  std::vector<std::string> pulse_names;    // by device id: the PulseAudio server's own names
  std::vector<LayerDevice> devices;
};

RtAudio::DeviceInfo pulse_info(const pulse_server::Device& device, bool output, bool is_default) {
  RtAudio::DeviceInfo info;
  info.probed = true;
  info.name = device.description;
  (output ? info.outputChannels : info.inputChannels) = device.channels;
  info.preferredSampleRate = device.sample_rate;
  info.sampleRates = {device.sample_rate};
  (output ? info.isDefaultOutput : info.isDefaultInput) = is_default;
  return info;
}

// A PulseAudio server's sinks (outputs) and sources (inputs), in its order; the default input is
// a real capture source, never a monitor of what some program plays unless the user picks it.
Listing pulse_listing(const pulse_server::Listing& pulse) {
  Listing listing;
  listing.api = RtAudio::LINUX_PULSE;
  const auto* capture = pulse_server::default_capture(pulse);
  for (const auto& sink : pulse.sinks) {
    listing.infos.push_back(pulse_info(sink, true, sink.name == pulse.default_sink));
    listing.pulse_names.push_back(sink.name);
  }
  for (const auto& source : pulse.sources) {
    listing.infos.push_back(pulse_info(source, false, &source == capture));
    listing.pulse_names.push_back(source.name);
  }
  for (unsigned id = 0; id < listing.infos.size(); ++id)
    listing.devices.push_back({listing.infos[id].name, id, listing.infos[id].outputChannels > 0,
                               listing.infos[id].inputChannels > 0});
  return listing;
}

// Over JACK the default input is the first device with real capture ports (jack_capture.hpp),
// whatever the layer marks: PipeWire's JACK lists the engine's own outputs and the monitors too.
void mark_jack_capture(Listing& listing) {
  const auto sources = jack_capture::capture_clients();
  bool marked = false;
  for (auto& info : listing.infos) {
    info.isDefaultInput = !marked && info.inputChannels > 0 && std::ranges::count(sources, info.name) > 0;
    marked = marked || info.isDefaultInput;
  }
}

// Over JACK every look makes short-lived clients; on a busy server one can fail, and that look
// then counts no device or leaves one unprobed. Such a look is taken again, a few times.
// Looks from different threads (the audio host, the input hub, the status window) take turns:
// each opens clients of the same name, and libjack mixes up same-named clients opened at once.
std::expected<Listing, std::string> list_devices() {
  static std::mutex one_look_at_a_time;
  std::lock_guard turn(one_look_at_a_time);
  constexpr int looks = 3;
  for (int look = 1;; ++look) {
    Listing listing;
    pulse_server::Listing pulse;
    const auto api = chosen_api(pulse);
    if (!api) return listing;
    if (*api == RtAudio::LINUX_PULSE) return pulse_listing(pulse);
    listing.api = *api;
    // RtAudio's JACK side opens and closes a client for each question.
    const jack_presence::LibraryCall jack_call(*api == RtAudio::UNIX_JACK);
    auto layer = make_layer(*api);
    if (auto failure = layer_call([&] {
          const unsigned count = layer->getDeviceCount();
          for (unsigned id = 0; id < count; ++id) listing.infos.push_back(layer->getDeviceInfo(id));
        }))
      return std::unexpected(*failure);
    bool complete = *api != RtAudio::UNIX_JACK || !listing.infos.empty();
    for (unsigned id = 0; id < listing.infos.size(); ++id) {
      const auto& info = listing.infos[id];
      if (!info.probed) {
        complete = false;
        continue;
      }
      listing.devices.push_back({info.name, id, info.outputChannels > 0, info.inputChannels > 0});
    }
    if (*api == RtAudio::UNIX_JACK) mark_jack_capture(listing);
    if (complete || look == looks) return listing;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct Found {
  RtAudio::Api api{};
  unsigned id = 0;
  RtAudio::DeviceInfo info;
  std::string pulse_name;  // PulseAudio only
};

// The device `device` names, found again by name in a fresh listing (ids move when devices come
// and go).
std::expected<Found, std::string> find_again(const LayerDevice& device) {
  auto listing = list_devices();
  if (!listing) return std::unexpected(listing.error());
  for (const auto& listed : listing->devices)
    if (listed.name == device.name)
      return Found{listing->api, listed.id, listing->infos[listed.id],
                   listing->api == RtAudio::LINUX_PULSE ? listing->pulse_names[listed.id] : std::string()};
  return std::unexpected(std::string("the device is no longer there"));
}

std::expected<DeviceConfig, std::string> config_of(const LayerDevice& device, bool output) {
  auto found = find_again(device);
  if (!found) return std::unexpected(found.error());
  const auto& info = found->info;
  const unsigned channels = output ? info.outputChannels : info.inputChannels;
  if (channels == 0) return std::unexpected(std::string(output ? "the device gives no output" : "the device captures nothing"));
  std::uint32_t rate = info.preferredSampleRate;
  if (rate == 0 && !info.sampleRates.empty()) rate = info.sampleRates.back();
  if (rate == 0) return std::unexpected(std::string("the device names no sample rate"));
  // The layer reports no buffer-size range.
  return DeviceConfig{static_cast<std::uint16_t>(std::min(channels, 65535u)), rate, std::nullopt};
}

class RtDeviceLayer final : public DeviceLayer {
public:
  std::expected<std::vector<LayerDevice>, std::string> devices() override {
    auto listing = list_devices();
    if (!listing) return std::unexpected(listing.error());
    return std::move(listing->devices);
  }

  std::optional<LayerDevice> default_output() override { return default_device(true); }
  std::optional<LayerDevice> default_input() override { return default_device(false); }

  std::expected<DeviceConfig, std::string> output_config(const LayerDevice& device) override {
    return config_of(device, true);
  }
  std::expected<DeviceConfig, std::string> input_config(const LayerDevice& device) override {
    return config_of(device, false);
  }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_output(
      const LayerDevice& device, const DeviceConfig& config, std::uint32_t frames,
      RenderCallback render) override {
    auto found = find_again(device);
    if (!found) return std::unexpected(found.error());
    auto context = std::make_shared<OutputContext>();
    context->render = std::move(render);
    context->channels = config.channels;
    context->rate = config.sample_rate;
    if (found->api == RtAudio::UNIX_JACK) {
      auto* user = context.get();
      auto stream = jack_stream::open({jack_stream::Direction::output, found->info.name, "orvalune", config.channels,
                                       config.sample_rate},
                                      &on_output_buffer, user, context,
                                      [](const std::string& text, void*) { output_lost(text); });
      if (!stream) return std::unexpected(stream.error());
      // A block written now is heard after the device port's latency and the period that plays meanwhile.
      user->delay = frames_to_time((*stream)->latency_frames() + static_cast<long>((*stream)->frames()),
                                   config.sample_rate);
      return std::make_unique<JackLayerStream>(std::move(*stream));
    }
    if (found->api == RtAudio::LINUX_PULSE) {
      auto* user = context.get();
      auto stream = pulse_stream::open({pulse_stream::Direction::output, found->pulse_name, "orvalune", config.channels,
                                        config.sample_rate, frames},
                                       &on_pulse_output, user, context,
                                       [](const std::string& text, void*) { output_lost(text); });
      if (!stream) return std::unexpected(stream.error());
      return std::make_unique<PulseLayerStream>(std::move(*stream));
    }
    auto layer = make_layer(found->api);
    RtAudio::StreamParameters parameters;
    parameters.deviceId = found->id;
    parameters.nChannels = config.channels;
    RtAudio::StreamOptions options;
    options.streamName = "orvalune";
    unsigned int buffer_frames = frames;
    if (auto failure = layer_call([&] {
          layer->openStream(&parameters, nullptr, RTAUDIO_FLOAT32, config.sample_rate, &buffer_frames,
                            &on_output_buffer, context.get(), &options, &on_output_error);
        }))
      return std::unexpected(*failure);
    if (!layer->isStreamOpen()) return std::unexpected(std::string("the stream did not open"));
    // The stream's own latency is the best timing the layer offers for when a buffer is heard.
    context->delay = frames_to_time(layer->getStreamLatency(), config.sample_rate);
    return std::make_unique<RtStream>(std::move(layer), std::move(context), buffer_frames);
  }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_input(const LayerDevice& device,
                                                                      const DeviceConfig& config,
                                                                      std::uint32_t frames, CaptureCallback on_buffer,
                                                                      StreamErrorCallback on_error) override {
    auto found = find_again(device);
    if (!found) return std::unexpected(found.error());
    auto context = std::make_shared<CaptureContext>();
    context->on_buffer = std::move(on_buffer);
    context->on_error = std::move(on_error);
    context->channels = config.channels;
    if (found->api == RtAudio::UNIX_JACK) {
      auto* user = context.get();
      auto stream = jack_stream::open({jack_stream::Direction::capture, found->info.name, "orvalune-input",
                                       config.channels, config.sample_rate},
                                      &on_capture_buffer, user, context, [](const std::string& text, void* data) {
                                        static_cast<CaptureContext*>(data)->on_error(text);
                                      });
      if (!stream) return std::unexpected(stream.error());
      user->since_capture = frames_to_time(static_cast<long>((*stream)->frames()) + (*stream)->latency_frames(),
                                           config.sample_rate);
      return std::make_unique<JackLayerStream>(std::move(*stream));
    }
    if (found->api == RtAudio::LINUX_PULSE) {
      auto* user = context.get();
      auto stream = pulse_stream::open({pulse_stream::Direction::capture, found->pulse_name, "orvalune-input",
                                        config.channels, config.sample_rate, frames},
                                       &on_pulse_capture, user, context, [](const std::string& text, void* data) {
                                         static_cast<CaptureContext*>(data)->on_error(text);
                                       });
      if (!stream) return std::unexpected(stream.error());
      return std::make_unique<PulseLayerStream>(std::move(*stream));
    }
    auto layer = make_layer(found->api);
    RtAudio::StreamParameters parameters;
    parameters.deviceId = found->id;
    parameters.nChannels = config.channels;
    RtAudio::StreamOptions options;
    options.streamName = "orvalune-input";
    unsigned int buffer_frames = frames;
    if (auto failure = layer_call([&] {
          layer->openStream(nullptr, &parameters, RTAUDIO_FLOAT32, config.sample_rate, &buffer_frames,
                            &on_capture_buffer, context.get(), &options, &on_capture_error);
        }))
      return std::unexpected(*failure);
    if (!layer->isStreamOpen()) return std::unexpected(std::string("the stream did not open"));
    // A buffer reaches the callback one buffer plus the stream's latency after its first frame was
    // captured.
    context->since_capture = frames_to_time(static_cast<long>(buffer_frames) + layer->getStreamLatency(),
                                            config.sample_rate);
    return std::make_unique<RtCaptureStream>(std::move(layer), std::move(context), buffer_frames);
  }

private:
  static std::optional<LayerDevice> default_device(bool output) {
    auto listing = list_devices();
    if (!listing) return std::nullopt;
    for (const auto& device : listing->devices) {
      const auto& info = listing->infos[device.id];
      if (output ? (info.isDefaultOutput && device.supports_output) : (info.isDefaultInput && device.supports_input))
        return device;
    }
    return std::nullopt;
  }
};

class SystemClock final : public HostClock {
public:
  std::uint64_t monotonic_ms() override { return clock_ms::since_start(std::chrono::steady_clock::now()); }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<DeviceLayer> rt_device_layer() {
  // Never destroyed: the audio host thread may still use it while the process exits.
  static const auto* const layer = new std::shared_ptr<DeviceLayer>(std::make_shared<RtDeviceLayer>());
  return *layer;
}

std::shared_ptr<HostClock> system_clock() {
  static const auto* const clock = new std::shared_ptr<HostClock>(std::make_shared<SystemClock>());  // never destroyed
  return *clock;
}

namespace clock_ms {
std::chrono::steady_clock::time_point start() noexcept {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}
std::uint64_t since_start(std::chrono::steady_clock::time_point moment) noexcept {
  const auto origin = start();
  if (moment <= origin) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(moment - origin).count());
}
}  // namespace clock_ms

}  // namespace native_engine::audio
