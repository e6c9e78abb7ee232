#include "device/pulse_stream.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "device/real_time.hpp"

namespace native_engine::audio::pulse_stream {
namespace {

// Requests longer than this are rendered in parts, so the buffer is made once at the open.
constexpr std::size_t scratch_frames = 4096;
// The server's buffer: this many periods (enough for a loaded machine, small enough to be felt as
// the buffer the page chose).
constexpr std::uint32_t periods_buffered = 3;
constexpr auto answer_limit = std::chrono::seconds(3);

struct Client {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  Direction direction = Direction::output;
  BlockCallback callback = nullptr;
  void* user = nullptr;
  std::shared_ptr<void> keep;
  Report on_lost = nullptr;
  std::size_t channels = 0;
  std::size_t frame_bytes = 0;
  std::vector<float> scratch;  // `scratch_frames` whole frames
  // Written on the loop's thread, read by the opening thread while it waits.
  std::atomic<pa_context_state_t> context_state{PA_CONTEXT_UNCONNECTED};
  std::atomic<pa_stream_state_t> stream_state{PA_STREAM_UNCONNECTED};
  // Once the stream ran: a loss is told (once) and nothing is called any more. Loop thread only.
  bool running = false;
  bool ended = false;
  bool forgotten = false;  // the owner let go: a loss concerns nobody
  std::chrono::nanoseconds last_latency{0};  // the server's last figure; loop thread only
};

// What the server says the stream's latency is now; while it has no timing to say it from (just
// after the open, or between its updates), the last figure it gave.
std::chrono::nanoseconds latency_of(Client& client, pa_stream* stream) {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) < 0) return client.last_latency;
  client.last_latency = negative ? std::chrono::nanoseconds(0) : std::chrono::microseconds(latency);
  return client.last_latency;
}

// Loop thread: the stream ends for good; the owner hears of it once.
void end(Client& client, const char* why) {
  if (client.ended) return;
  client.ended = true;
  if (!client.running || client.forgotten || !client.on_lost) return;
  client.on_lost(text::fill("the PulseAudio server ended the {}: {}",
                            client.direction == Direction::output ? "output" : "input", why),
                 client.user);
}

const char* context_error(Client& client) {
  const int error = client.context ? pa_context_errno(client.context) : 0;
  return error ? pa_strerror(error) : "the server went away";
}

void on_context_state(pa_context* context, void* data) {
  auto& client = *static_cast<Client*>(data);
  const auto state = pa_context_get_state(context);
  client.context_state.store(state, std::memory_order_release);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) end(client, context_error(client));
}

void on_stream_state(pa_stream* stream, void* data) {
  auto& client = *static_cast<Client*>(data);
  const auto state = pa_stream_get_state(stream);
  client.stream_state.store(state, std::memory_order_release);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) end(client, context_error(client));
}

// Loop thread, once before anything else runs on it: the thread that renders joins the real-time
// class for the rest of its life (it ends with the stream), so that a busy machine does not starve
// the server's buffer.
void join_real_time(pa_threaded_mainloop*, void*) noexcept {
  if (auto task = real_time_priority()) std::move(*task).keep_for_life();
}

// Loop thread, the render path: renders what the server asks for into the buffer and hands it
// over (libpulse copies it). A refused write ends the stream instead of being tried again.
void on_write(pa_stream* stream, std::size_t bytes, void* data) noexcept {
  auto& client = *static_cast<Client*>(data);
  if (client.ended) return;
  std::size_t frames = bytes / client.frame_bytes;
  // Every frame rendered now follows what the server already holds.
  auto delay = latency_of(client, stream);
  const auto rate = pa_stream_get_sample_spec(stream)->rate;
  while (frames > 0) {
    const std::size_t part = std::min(frames, scratch_frames);
    float* out = client.scratch.data();
    std::fill_n(out, part * client.channels, 0.0f);
    client.callback(out, part, delay, client.user);
    if (pa_stream_write(stream, out, part * client.frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      pa_stream_disconnect(stream);  // the state callback tells the owner
      return;
    }
    delay += std::chrono::nanoseconds(static_cast<std::int64_t>(part) * 1'000'000'000 / std::max(rate, 1u));
    frames -= part;
  }
}

// Loop thread: hands every whole fragment the server captured on, a hole as silence.
void on_read(pa_stream* stream, std::size_t, void* data) noexcept {
  auto& client = *static_cast<Client*>(data);
  if (client.ended) return;
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t length = 0;
    if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
    const auto delay = latency_of(client, stream);
    const auto* in = static_cast<const float*>(bytes);
    for (std::size_t frames = length / client.frame_bytes, done = 0; done < frames;) {
      const std::size_t part = std::min(frames - done, scratch_frames);
      float* scratch = client.scratch.data();
      if (in) std::copy_n(in + done * client.channels, part * client.channels, scratch);
      else std::fill_n(scratch, part * client.channels, 0.0f);
      client.callback(scratch, part, delay, client.user);
      done += part;
    }
    pa_stream_drop(stream);
  }
}

// Waits (without the loop's lock) until `ready` holds or `failed` does, for at most the limit.
template <class Ready, class Failed>
bool wait_until(Ready ready, Failed failed) {
  const auto end = std::chrono::steady_clock::now() + answer_limit;
  while (!ready()) {
    if (failed() || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void close(Client& client) {
  if (!client.loop) return;
  pa_threaded_mainloop_lock(client.loop);
  client.forgotten = true;
  if (client.stream) {
    pa_stream_set_state_callback(client.stream, nullptr, nullptr);
    pa_stream_set_write_callback(client.stream, nullptr, nullptr);
    pa_stream_set_read_callback(client.stream, nullptr, nullptr);
    pa_stream_disconnect(client.stream);
    pa_stream_unref(client.stream);
    client.stream = nullptr;
  }
  if (client.context) {
    pa_context_set_state_callback(client.context, nullptr, nullptr);
    pa_context_disconnect(client.context);
    pa_context_unref(client.context);
    client.context = nullptr;
  }
  pa_threaded_mainloop_unlock(client.loop);
  pa_threaded_mainloop_stop(client.loop);
  pa_threaded_mainloop_free(client.loop);
  client.loop = nullptr;
}

class PulseStream final : public Stream {
public:
  explicit PulseStream(std::unique_ptr<Client> client, std::uint32_t frames)
      : client_(std::move(client)), frames_(frames) {}
  ~PulseStream() override { close(*client_); }

  std::expected<void, std::string> start() override {
    pa_threaded_mainloop_lock(client_->loop);
    const bool alive = !client_->ended && pa_stream_get_state(client_->stream) == PA_STREAM_READY;
    if (alive) {
      client_->running = true;
      if (pa_operation* uncork = pa_stream_cork(client_->stream, 0, nullptr, nullptr)) pa_operation_unref(uncork);
    }
    pa_threaded_mainloop_unlock(client_->loop);
    if (!alive) return std::unexpected(std::string("the PulseAudio server ended the stream"));
    return {};
  }
  std::uint32_t frames() const override { return frames_; }

private:
  std::unique_ptr<Client> client_;
  std::uint32_t frames_;
};

}  // namespace

std::expected<std::unique_ptr<Stream>, std::string> open(const Request& request, BlockCallback callback, void* user,
                                                        std::shared_ptr<void> keep, Report on_lost) {
  if (request.channels == 0 || request.channels > PA_CHANNELS_MAX)
    return std::unexpected(text::fill("PulseAudio streams take 1 to {} channels, not {}", PA_CHANNELS_MAX, request.channels));
  if (request.sample_rate == 0 || request.frames == 0) return std::unexpected(std::string("the stream has no format"));
  auto client = std::make_unique<Client>();
  client->direction = request.direction;
  client->callback = callback;
  client->user = user;
  client->keep = std::move(keep);
  client->on_lost = on_lost;
  client->channels = request.channels;
  client->frame_bytes = sizeof(float) * request.channels;
  client->scratch.assign(scratch_frames * request.channels, 0.0f);
  struct Closer {
    Client* client;
    ~Closer() {
      if (client) close(*client);
    }
  } closer{client.get()};

  client->loop = pa_threaded_mainloop_new();
  if (!client->loop) return std::unexpected(std::string("no PulseAudio main loop"));
  pa_threaded_mainloop_set_name(client->loop, "audio-pulse");
  client->context = pa_context_new(pa_threaded_mainloop_get_api(client->loop), request.client_name.c_str());
  if (!client->context) return std::unexpected(std::string("no PulseAudio context"));
  pa_context_set_state_callback(client->context, &on_context_state, client.get());
  // The health check looks every two seconds: it must never start a server.
  if (pa_context_connect(client->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected(std::string(pa_strerror(pa_context_errno(client->context))));
  if (pa_threaded_mainloop_start(client->loop) < 0) return std::unexpected(std::string("no PulseAudio thread"));
  const auto context_failed = [&] {
    const auto state = client->context_state.load(std::memory_order_acquire);
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
  };
  if (!wait_until([&] { return client->context_state.load(std::memory_order_acquire) == PA_CONTEXT_READY; },
                  context_failed))
    return std::unexpected(text::fill("the PulseAudio server did not answer: {}", context_error(*client)));

  const bool output = request.direction == Direction::output;
  const std::uint32_t period_bytes = request.frames * static_cast<std::uint32_t>(client->frame_bytes);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = output ? period_bytes * periods_buffered : static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = output ? period_bytes : static_cast<std::uint32_t>(-1);
  attributes.fragsize = output ? static_cast<std::uint32_t>(-1) : period_bytes;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, request.sample_rate, static_cast<std::uint8_t>(request.channels)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  // The latency is asked of the server from these attributes, not left at its default.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  const char* device = request.device.empty() ? nullptr : request.device.c_str();

  pa_threaded_mainloop_lock(client->loop);
  pa_threaded_mainloop_once_unlocked(client->loop, &join_real_time, nullptr);
  client->stream = pa_stream_new(client->context, output ? "Output" : "Input", &spec, &map);
  int connected = -1;
  if (client->stream) {
    pa_stream_set_state_callback(client->stream, &on_stream_state, client.get());
    if (output) {
      pa_stream_set_write_callback(client->stream, &on_write, client.get());
      connected = pa_stream_connect_playback(client->stream, device, &attributes, flags, nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(client->stream, &on_read, client.get());
      connected = pa_stream_connect_record(client->stream, device, &attributes, flags);
    }
  }
  pa_threaded_mainloop_unlock(client->loop);
  if (connected < 0) return std::unexpected(text::fill("the PulseAudio server refused the stream: {}", context_error(*client)));
  const auto stream_failed = [&] {
    const auto state = client->stream_state.load(std::memory_order_acquire);
    return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED || context_failed();
  };
  if (!wait_until([&] { return client->stream_state.load(std::memory_order_acquire) == PA_STREAM_READY; },
                  stream_failed))
    return std::unexpected(text::fill("the PulseAudio server did not start the stream: {}", context_error(*client)));

  std::uint32_t frames = request.frames;
  pa_threaded_mainloop_lock(client->loop);
  if (const pa_buffer_attr* settled = pa_stream_get_buffer_attr(client->stream)) {
    const std::uint32_t bytes = output ? settled->minreq : settled->fragsize;
    if (bytes >= client->frame_bytes) frames = bytes / static_cast<std::uint32_t>(client->frame_bytes);
  }
  pa_threaded_mainloop_unlock(client->loop);
  closer.client = nullptr;
  return std::make_unique<PulseStream>(std::move(client), frames);
}

}  // namespace native_engine::audio::pulse_stream
