// jack_stream: the device layer's output and capture streams on a JACK server, as JACK clients of
// the layer's own. RtAudio's JACK side closes a stream by itself when the server shuts its client
// down, from a thread it starts then, which neither the stream's owner nor libjack's own release
// of dead clients (at the process's next client open) waits for; so over JACK the layer keeps its
// clients itself. A client whose server went away is never called again: the stream marks the
// shutdown and hands it over to be reported, and dropping the stream leaves the client to libjack.
//
// Threads: the audio host thread opens, starts and drops a stream; the block callback runs on the
// client's process thread; the shutdown mark is set on libjack's own thread and reported on
// "jack-watch".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "device/jack_shutdown.hpp"

namespace native_engine::audio::jack_stream {

enum class Direction { output, capture };

// One block of whole frames, interleaved: `output` to fill (output streams) or `input` to read
// (capture streams), the other null. The shape of the other layer's callbacks, so the same ones
// serve both. Process thread: must not wait, allocate or free.
using BlockCallback = int (*)(void* output, void* input, unsigned int frames, double stream_time,
                              unsigned int status, void* user);

struct Request {
  Direction direction = Direction::output;
  std::string device;       // the JACK client whose ports the stream connects to ("system")
  std::string client_name;  // the stream's own client ("orvalune")
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};

class Stream {
public:
  virtual ~Stream() = default;
  // Activates the client and connects its ports to the device's; the error text on failure.
  virtual std::expected<void, std::string> start() = 0;
  // The server's buffer frames.
  virtual std::uint32_t frames() const = 0;
  // How many frames the device's first port adds (playback or capture latency, the range's least).
  virtual long latency_frames() const = 0;
};

// Opens (does not start) a stream whose callback gets `user`; `keep` is kept alive as long as the
// callback may run, which for a client left to libjack is the rest of the process. When the server
// shuts the client down, `on_lost` is told at once, with `user`, on the reporting thread of
// jack_shutdown.hpp (never once the stream is dropped). Starting connects the ports to the
// device's, and again to what other programs connected the previous stream of the same client
// name to (jack_routing.hpp). Host thread; the error text when the server cannot be reached or
// the device does not fit the request.
std::expected<std::unique_ptr<Stream>, std::string> open(const Request& request, BlockCallback callback,
                                                        void* user, std::shared_ptr<void> keep,
                                                        jack_shutdown::Report on_lost);

}  // namespace native_engine::audio::jack_stream
