// wasapi_low: the engine's own output back ends over the endpoint API (endpoint.hpp): the shared
// event-driven output with a small engine period ("low latency") and the exclusive output. `open`
// starts the output thread "audio-wasapi", which runs one back end's start-up, sends one start-up
// message (the opened output's `EngineInfo`, or an error text) and then renders until it is told
// to stop or the device fails; the returned `LowLatencyStream` stops it when dropped.
//
// Threads: the audio host calls `open` and drops the stream; the output thread alone touches the
// endpoint objects and calls the render callback. They share only the stop flag, `OUTPUT_LOST`
// and what the render callback itself shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "device/audio_device.hpp"
#include "device/backends/endpoint.hpp"
#include "device/engine_info.hpp"

namespace native_engine::wasapi_low {

enum class Mode : std::uint8_t { shared, exclusive };

// What the output thread plays with: the render callback, and the preparation of the audio state
// for the output's rate, called once on the output thread before the stream starts.
struct OutputLinks {
  audio::RenderCallback render;
  std::move_only_function<void(std::uint32_t rate)> prepare;
};

// The open output of either own back end. Dropping it sets the stop flag and waits for the output
// thread to end: at most one 200 ms wait for the device's event plus one buffer.
class LowLatencyStream {
 public:
  LowLatencyStream(std::shared_ptr<std::atomic<bool>> stop, std::thread thread) noexcept
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  LowLatencyStream(LowLatencyStream&&) noexcept = default;
  LowLatencyStream& operator=(LowLatencyStream&&) = delete;
  ~LowLatencyStream();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Opens an output on the endpoint named `device` (none, or a name that matches no active render
// endpoint: the default endpoint) in `mode`, asking for about `frames` frames a period; `names` go
// into the record as the list of outputs. Blocks the caller until the output thread has started
// the stream or failed. The failure text of the back end's start-up step otherwise.
std::expected<std::pair<LowLatencyStream, audio::EngineInfo>, std::string> open(
    std::shared_ptr<AudioSystem> system, OutputLinks links, std::optional<std::string> device,
    std::uint32_t frames, std::vector<std::string> names, Mode mode);

// The first active render endpoint whose friendly name is `name` byte for byte; the default render
// endpoint without a name or when none matches. The system's result code when a step fails.
Result<std::unique_ptr<Endpoint>> device_for(AudioSystem& system, const std::optional<std::string>& name);
// The endpoint's friendly name, none when it cannot be read.
std::optional<std::string> friendly_name(Endpoint& endpoint);

// A result code as the logs write it: the system's message and "(0x%08X)", or the code alone.
std::string windows_error(AudioSystem& system, Status code);

// What the output thread owns while it runs a back end's body.
struct OutputJob {
  std::shared_ptr<AudioSystem> system;
  OutputLinks links;
  std::optional<std::string> device;
  std::uint32_t frames = 0;
  std::vector<std::string> names;
  std::shared_ptr<std::atomic<bool>> stop;
  Sender<std::variant<audio::EngineInfo, std::string>> startup;
};

// The bodies of the output thread: the shared-mode low-latency output and the exclusive output.
// Each sends exactly one start-up message and returns when the output ends.
void run(OutputJob& job);
void run_exclusive(OutputJob& job);

// ---- the period arithmetic of the two back ends ----

// The shared-mode period for `frames` requested: the nearest multiple of the fundamental period
// (halves upward, at least one), kept within the engine's minimum and maximum periods.
std::uint32_t shared_period(const EnginePeriods& periods, std::uint32_t frames) noexcept;
// The period the environment asks for instead: the engine's default period when
// "ORVALUNE_ENGINE_WASAPI_PERIOD" is "default".
bool wants_default_period();

// `frames` at `rate` in reference time (100 ns), to the nearest unit; saturates, 0 for no number.
std::int64_t reference_time(double frames, std::uint32_t rate) noexcept;
// A reference time in frames at `rate`, to the nearest frame within the unsigned 32-bit range.
std::uint32_t frames_in(std::int64_t duration, std::uint32_t rate) noexcept;

}  // namespace native_engine::wasapi_low
