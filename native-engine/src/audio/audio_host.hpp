// audio_host: the audio host's state and steps. `Host` serves one `HostRequest` at a time
// (`handle`), checks the output when the thread has been idle for 2 s (`check`) and runs the loop
// of the "audio-host" thread (`run`). An output opens on the engine's own back ends first when the
// platform has endpoints for them (exclusive, when preferred, then shared), else on the device
// layer. A failed output open is tried again at every check until an output opens. `spawn_host` runs one over the system's device layer, the platform's endpoints (none on
// Linux) and the system clocks; tests drive one directly with fakes and a simulated endpoint.
//
// Threads: one host thread owns a `Host`; it shares `EngineInfo`, the audio state and the hello
// generation with the rest of the engine under their own locks and atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio.hpp"
#include "device/audio_device.hpp"
#include "device/backends/low_latency.hpp"
#include "base/channel.hpp"

namespace native_engine::audio {

class Host {
public:
  struct Links {
    std::shared_ptr<Guarded<AudioState>> audio;
    std::shared_ptr<Guarded<EngineInfo>> info;
    std::shared_ptr<input::InputHub> input;
    std::shared_ptr<std::atomic<std::uint64_t>> hello_generation;
    Sender<std::string> host_errors;
    std::shared_ptr<RequestWatch> watch{};  // none: nobody is told what is served
  };
  // The engine's own back ends: the platform's endpoints (none: the device layer alone), the
  // exclusive-output preference, read at every output request (empty: off), and the layer the
  // input opens through (none: the device layer).
  struct OwnBackEnds {
    std::shared_ptr<wasapi_low::AudioSystem> endpoints;
    std::function<bool()> exclusive_preference;
    std::shared_ptr<DeviceLayer> capture;
  };
  // Reads the default output's name and the wall clock, as the thread does at its start.
  Host(Links links, std::shared_ptr<DeviceLayer> layer, std::shared_ptr<HostClock> clock, OwnBackEnds own = {});

  // Serves one request, then moves the hello generation. Blocks while an output opens. An output
  // request that asks for the output already open (same device, frames and back ends, not lost)
  // leaves it playing, unless the request says `Reopen::always`.
  void handle(const HostRequest& request);
  // The idle-time health check: reopens the output when it was lost, the default output changed,
  // the computer slept or the output stopped calling back; while the last output open failed, it
  // tries that open again (a failure logged and sent only when its text is new).
  void check();
  // The thread's loop: requests in order, a check after every 2 s without one; returns when every
  // sender is gone (dropping the output). Of the output requests waiting together, only the newest
  // is served.
  void run(Receiver<HostRequest> requests);

  bool output_open() const { return output_ != nullptr || own_output_.has_value(); }
  bool input_open() const { return input_ != nullptr; }

private:
  // While no output runs, applies the queued commands to the state without rendering (notes
  // dropped): once the ring is half full, so it never fills, or `all` of them, before an output
  // starts, so a stale backlog never plays at once.
  void drain_commands(bool all);
  std::uint64_t last_seen_callback_ = 0;  // `LAST_CALLBACK_MS` at the last look
  void serve(const HostRequest& request, Reopen reopen);
  void open_output(const HostRequest::OpenOutput& request, Reopen reopen);
  // The last output request opened again after its open failed; true when the output opened or
  // the failure is of another kind than before (pages then hear of it).
  bool retry_failed_open();
  // Opens the requested capture device unless it is the one already open (audio_host_input.cpp).
  void open_input(const HostRequest::OpenInput& request);
  void close_input();
  // The own back ends in their order; true when one opened (each failure is logged).
  // Whether a fall-back line repeats the last one: a retry tells only a fall-back of another kind.
  enum class FallbackLines { always, when_new };
  bool open_own(const std::optional<std::string>& device, std::uint32_t frames, bool exclusive,
                FallbackLines lines = FallbackLines::always);
  // Whether an output request tries the own back ends before the device layer.
  bool tries_own() const;
  // True when the device layer lists its devices and none of its outputs has this name.
  bool names_missing_output(const std::string& device);
  std::optional<std::string> open_on_layer(std::optional<std::string> device, std::uint32_t frames);
  // The success of any back end: the log line, and the record replaced whole.
  void describe_opened(EngineInfo opened);
  void drop_output();

  Links links_;
  std::shared_ptr<DeviceLayer> layer_;
  std::shared_ptr<HostClock> clock_;
  OwnBackEnds own_;
  std::optional<HostRequest::OpenOutput> last_output_;
  // The text of the last output open's failure, none once an output opened: every check tries
  // again, and only a failure of another kind is told again.
  std::optional<std::string> failed_open_;
  std::vector<std::string> last_fallback_lines_;  // the lines the last `open_own` wrote on falling back
  bool follows_default_ = true;
  // The back ends the open output was asked of: the own ones first, and exclusive first.
  bool opened_own_ = false;
  bool opened_exclusive_ = false;
  std::optional<std::string> last_default_name_;
  std::chrono::system_clock::time_point previous_check_;
  std::uint64_t opened_at_ms_ = 0;
  // The open output: a device-layer stream or an own back end's stream, never both.
  std::unique_ptr<LayerStream> output_;
  std::optional<wasapi_low::LowLatencyStream> own_output_;
  std::unique_ptr<LayerStream> input_;
};

// Closes the capture stream in `slot`, if any: the stream stops, then the monitor ring leaves the
// audio state and the open input's ends and record leave the hub (a broken lock skips only its
// own step), with one log line. The armed flag, the peaks, the device list and the take are left.
void close_input(Guarded<AudioState>& audio, input::InputHub& hub, std::unique_ptr<LayerStream>& slot);

}  // namespace native_engine::audio
