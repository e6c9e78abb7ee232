// audio_device: the audio device layer as the audio host uses it, behind a small interface of our
// own: list the devices, find the default output and input, read a device's default output or
// capture configuration, build and start an output stream whose data callback is the caller's
// render callback, and a capture stream that hands every buffer to a callback of the caller's.
// `rt_device_layer()` is the product's implementation: JACK when a JACK server answers (listed
// through RtAudio, streams as clients of the layer's own, jack_stream.hpp), else PulseAudio over
// libpulse (pulse_server.hpp, pulse_stream.hpp), else ALSA through RtAudio;
// tests give the host a fake. `HostClock` is the host's view of time (monotonic milliseconds and the wall clock), so the
// health checks can be driven by a test.
//
// Threads: the audio host thread calls everything here; the data callback runs on the layer's
// output thread, the capture callback on its capture thread, the error callbacks on whichever
// thread the layer reports from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>


namespace native_engine::audio {

// The output reported an error since the host's last check; set by the layer's error callback.
inline std::atomic<bool> OUTPUT_LOST{false};
// Periods an output had to play as silence because the engine had not filled them in time; set
// on the output's real-time thread, counted with the late callbacks as xruns.
inline std::atomic<std::uint64_t> OUTPUT_UNDERRUNS{0};

// The engine's monotonic clock origin for `LAST_CALLBACK_MS`, set once at its first use.
namespace clock_ms {
std::chrono::steady_clock::time_point start() noexcept;
// Milliseconds from `start()` to `moment` (truncated), 0 before it. Audio thread: no allocation.
std::uint64_t since_start(std::chrono::steady_clock::time_point moment) noexcept;
}  // namespace clock_ms

// One device as the layer lists it; `id` is the layer's own handle, valid for this listing.
struct LayerDevice {
  std::string name;
  unsigned id = 0;
  bool supports_output = false;
  bool supports_input = false;
  bool operator==(const LayerDevice&) const = default;
};

// A device's default output or capture configuration.
struct DeviceConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_range;  // none: the layer gives no range
};

// Capture thread, once per buffer: `interleaved` holds whole frames of the configuration's
// channels; `since_capture` is how long ago the buffer's first frame was captured, as the layer's
// timing gives it. Must not wait, allocate or free, and must not throw. The noexcept stays off the
// wrapper's type: libstdc++ 12's noexcept move_only_function does not compile under clang.
using CaptureCallback = std::move_only_function<void(std::span<const float> interleaved,
                                                     std::chrono::nanoseconds since_capture)>;
// Output thread, once per buffer: fill `out` (interleaved, whole frames of `channels` at `rate`);
// `output_delay` is how long a sample written now takes to be heard. Must not wait, allocate or
// free (the callback given is noexcept; the type is not, which clang cannot build).
using RenderCallback = std::move_only_function<void(std::span<float> out, std::chrono::nanoseconds output_delay,
                                                    std::uint32_t channels, std::uint32_t rate)>;
// The layer's error text for a running stream; any thread.
using StreamErrorCallback = std::move_only_function<void(const std::string& text)>;

// An output or capture stream of the layer; dropping it stops the stream and frees the device.
class LayerStream {
public:
  virtual ~LayerStream() = default;
  // Starts the callbacks; the layer's error text on failure.
  virtual std::expected<void, std::string> start() = 0;
  // The buffer frames the layer actually uses (the layer may keep its own fixed size).
  virtual std::uint32_t frames() const = 0;
  // The sound system the stream plays on, as the output record names it: "JACK", "PulseAudio", "ALSA".
  virtual std::string driver() const = 0;
};

class DeviceLayer {
public:
  virtual ~DeviceLayer() = default;
  // Every device in the layer's order; the layer's error text when it cannot list them.
  virtual std::expected<std::vector<LayerDevice>, std::string> devices() = 0;
  // The layer's default output device, none when there is none.
  virtual std::optional<LayerDevice> default_output() = 0;
  // The layer's default capture device, none when there is none.
  virtual std::optional<LayerDevice> default_input() = 0;
  // The device's default output configuration, or the layer's error text.
  virtual std::expected<DeviceConfig, std::string> output_config(const LayerDevice& device) = 0;
  // The device's default capture configuration, or the layer's error text.
  virtual std::expected<DeviceConfig, std::string> input_config(const LayerDevice& device) = 0;
  // Builds (does not start) a 32-bit float output stream with a fixed buffer of `frames`, whose
  // data callback is `render` (owned by the stream until it is dropped) and whose error callback
  // reports a lost output. The layer's error text on failure.
  virtual std::expected<std::unique_ptr<LayerStream>, std::string> build_output(const LayerDevice& device,
                                                                               const DeviceConfig& config,
                                                                               std::uint32_t frames,
                                                                               RenderCallback render) = 0;
  // Builds (does not start) a 32-bit float capture stream with the configuration's channels and
  // rate and a fixed buffer of `frames`; the stream owns both callbacks until it is dropped. The
  // layer's error text on failure.
  virtual std::expected<std::unique_ptr<LayerStream>, std::string> build_input(const LayerDevice& device,
                                                                              const DeviceConfig& config,
                                                                              std::uint32_t frames,
                                                                              CaptureCallback on_buffer,
                                                                              StreamErrorCallback on_error) = 0;
};

// The process's device layer over RtAudio.
std::shared_ptr<DeviceLayer> rt_device_layer();

// The host's clocks: milliseconds since `clock_ms::start()` and the wall clock.
class HostClock {
public:
  virtual ~HostClock() = default;
  virtual std::uint64_t monotonic_ms() = 0;
  virtual std::chrono::system_clock::time_point wall() = 0;
};

// The system's clocks.
std::shared_ptr<HostClock> system_clock();

}  // namespace native_engine::audio
