// pulse_stream: the device layer's output and capture streams on a PulseAudio server (or
// pipewire-pulse), over libpulse's asynchronous API: a threaded main loop of the stream's own and
// one pa_stream whose buffer is asked from the requested frames (a few periods, the latency
// adjusted to them), so the server's latency follows the engine's buffer. The loop's thread
// renders (output) or hands on (capture) whole frames into and from a buffer made at the open.
// A server that goes away, or a write it refuses, ends the stream: it is told once and the stream
// is never called again, so nothing spins.
//
// Threads: the audio host thread opens, starts and drops a stream; the block callback and the
// loss report run on the stream's main-loop thread ("audio-pulse").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace native_engine::audio::pulse_stream {

enum class Direction { output, capture };

// `frames` whole interleaved frames: to fill (output) or to read (capture). `delay`: for output,
// how long until the first of them is heard, as the server says; for capture, how long ago the
// first was captured. Main-loop thread: must not wait, allocate or free.
using BlockCallback = void (*)(float* data, std::size_t frames, std::chrono::nanoseconds delay, void* user);
// Told once, on the main-loop thread, when the server ends the running stream; `user` as given.
using Report = void (*)(const std::string& text, void* user);

struct Request {
  Direction direction = Direction::output;
  std::string device;       // the server's sink or source name; empty: the server's default
  std::string client_name;  // the name the server shows for the engine ("orvalune")
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;  // the period asked for
};

class Stream {
public:
  virtual ~Stream() = default;
  // Lets the stream play (or record); the error text on failure.
  virtual std::expected<void, std::string> start() = 0;
  // The period the server settled on, in frames.
  virtual std::uint32_t frames() const = 0;
};

// Opens (does not start) a stream; `keep` stays alive as long as the callback may run. Blocks
// for at most a couple of seconds while the server answers; never starts a server. The error
// text when no server answers or it refuses the stream.
std::expected<std::unique_ptr<Stream>, std::string> open(const Request& request, BlockCallback callback, void* user,
                                                        std::shared_ptr<void> keep, Report on_lost);

}  // namespace native_engine::audio::pulse_stream
