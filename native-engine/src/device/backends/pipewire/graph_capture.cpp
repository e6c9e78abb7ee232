/*
 * Captures float frames from one PipeWire node, or from a sink's monitor, and hands them to a
 * callback with their age. `make_graph_capture` builds the stream and waits for it to connect;
 * `start` then activates it. From there the data thread delivers buffers through `process_rt`,
 * while the loop thread follows the stream's state and reports a failure once.
 */
#include "device/backends/pipewire/graph_capture.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "device/backends/pipewire/graph_props.hpp"
#include "device/backends/pipewire/stream_format.hpp"

namespace native_engine::pipewire {
namespace {

// How long the server may take to make the stream's node and agree its format.
constexpr auto connect_limit = std::chrono::seconds(5);

// Reads the same clock that PipeWire stamps `pw_time.now` with, so the two can be subtracted.
std::int64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

class GraphCapture final : public audio::LayerStream {
 public:
  GraphCapture(std::shared_ptr<Graph> graph, std::uint16_t channels, std::uint32_t frames,
               audio::CaptureCallback on_buffer, audio::StreamErrorCallback on_error)
      : graph_(std::move(graph)), channels_(std::max<std::uint16_t>(channels, 1)), frames_(frames),
        on_buffer_(std::move(on_buffer)), on_error_(std::move(on_error)) {}

  // The lock ends with this body, before the members are destroyed. That order is needed because
  // `graph_` may be the last reference, and the graph's destructor stops the loop.
  ~GraphCapture() override {
    Graph::Lock lock(graph_->loop());
    if (stream_) {
      spa_hook_remove(&stream_hook_);
      pw_stream_destroy(stream_);  // no process callback runs after this
    }
  }

  std::expected<void, std::string> connect(const CaptureTarget& target, std::uint32_t rate) {
    Graph::Lock lock(graph_->loop());
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                    "Music", PW_KEY_APP_NAME, "Orvalune Engine", PW_KEY_NODE_NAME,
                                    "orvalune-engine-input", PW_KEY_NODE_DESCRIPTION, "Orvalune Engine input",
                                    PW_KEY_TARGET_OBJECT, target.node.name.c_str(),
                                    // A source that goes is reported, never silently swapped for another.
                                    PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (!props) return std::unexpected(std::string("PipeWire refused the stream"));
    pw_properties_set(props, PW_KEY_NODE_LATENCY, node_latency(frames_, rate).c_str());
    // Here the target is a sink, and the stream records what that sink plays.
    if (target.monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    stream_ = pw_stream_new(graph_->core(), "Orvalune Engine input", props);  // takes the properties
    if (!stream_) return std::unexpected(std::string("PipeWire refused the stream"));

    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
      static_cast<GraphCapture*>(data)->on_state(state, error);
    };
    events_.process = [](void* data) { static_cast<GraphCapture*>(data)->process_rt(); };
    // Added before the stream connects, so no state change is missed.
    pw_stream_add_listener(stream_, &stream_hook_, &events_, this);

    if (connect_float_stream(stream_, PW_DIRECTION_INPUT, rate, channels_) < 0)
      return std::unexpected(std::string("PipeWire refused the stream"));

    // Polls the state under the lock. `on_state` signals each change, and the one-second wait
    // makes sure the deadline and a lost server are noticed without a signal.
    const auto until = std::chrono::steady_clock::now() + connect_limit;
    while (true) {
      const auto state = pw_stream_get_state(stream_, nullptr);
      if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) return {};
      if (state == PW_STREAM_STATE_ERROR || graph_->gone() || std::chrono::steady_clock::now() >= until)
        return std::unexpected(std::string("PipeWire did not connect the capture stream"));
      pw_thread_loop_timed_wait(graph_->loop(), 1);
    }
  }

  std::expected<void, std::string> start() override {
    Graph::Lock lock(graph_->loop());
    if (!stream_ || pw_stream_set_active(stream_, true) < 0)
      return std::unexpected(std::string("PipeWire did not start the capture stream"));
    return {};
  }

  std::uint32_t frames() const override { return frames_; }
  std::string driver() const override { return "PipeWire"; }

 private:
  // Loop thread.
  void on_state(pw_stream_state state, const char* error) {
    // A stream is also unconnected before it first connects, so that state counts as a loss only
    // once this flag is set.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) connected_ = true;
    const bool broken = state == PW_STREAM_STATE_ERROR || (connected_ && state == PW_STREAM_STATE_UNCONNECTED);
    if (broken && !reported_) {
      // Set before the callback, so later state changes stay silent. An error during `connect`
      // reaches this callback as well as the returned message.
      reported_ = true;
      on_error_(error && *error ? std::string("The PipeWire input failed: ") + error
                                : std::string("The PipeWire server or its source went away"));
    }
    pw_thread_loop_signal(graph_->loop(), false);
  }

  // PipeWire's data thread: the captured frames to the capture callback; no lock, no allocation.
  // Every buffer waiting is taken, oldest first: after a late cycle there can be more than one,
  // and one left behind would be a block missing from the take.
  void process_rt() noexcept {
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
      const spa_data& data = buffer->buffer->datas[0];
      // A buffer without memory or a chunk is not delivered, but it is still queued back below.
      if (data.data && data.chunk) {
        const std::uint32_t stride = 4u * channels_;
        // The offset is limited first, then the size to what remains: with a `maxsize` of 4096, an
        // offset of 1024 and a size of 4096, 3072 bytes are read.
        const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
        const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
        // Whole frames only: in stereo the stride is 8, so 4100 bytes give 512 frames, or 1024
        // samples, and the last 4 bytes are left out.
        const std::size_t samples = std::size_t{size / stride} * channels_;
        const auto* first = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) + offset);
        on_buffer_(std::span<const float>(first, samples), since_capture_rt());
      }
      // The span given to the callback points into this buffer, so it must not be kept past this
      // call. Without the return the stream would run out of buffers.
      pw_stream_queue_buffer(stream_, buffer);
    }
  }

  // How long ago this cycle's first frame was captured: the graph's delay from the source to the
  // stream, plus the time since the cycle began.
  std::chrono::nanoseconds since_capture_rt() noexcept {
    pw_time time{};
    // Zero stands for an unknown age; the denominator is tested because the next line divides by
    // it.
    if (pw_stream_get_time_n(stream_, &time, sizeof time) != 0 || time.rate.denom == 0) return {};
    // The delay counts ticks of `rate`: 480 ticks of 1/48000 s give 10,000,000 ns. Multiplying
    // first keeps the fraction that an early integer division would lose.
    std::int64_t ago = time.delay > 0 ? time.delay * 1'000'000'000ll * time.rate.num / time.rate.denom : 0;
    // If the cycle began 3 ms ago, the 10 ms become 13 ms. A stamp ahead of the clock adds
    // nothing, so the age is never negative.
    if (time.now > 0) ago += std::max<std::int64_t>(monotonic_ns() - time.now, 0);
    return std::chrono::nanoseconds(ago);
  }

  std::shared_ptr<Graph> graph_;
  const std::uint16_t channels_;
  const std::uint32_t frames_;
  // PipeWire's data thread.
  audio::CaptureCallback on_buffer_;
  // Loop thread (under its lock).
  audio::StreamErrorCallback on_error_;
  pw_stream* stream_ = nullptr;
  spa_hook stream_hook_{};
  pw_stream_events events_{};
  bool connected_ = false;
  bool reported_ = false;
};

}  // namespace

std::expected<std::unique_ptr<audio::LayerStream>, std::string> make_graph_capture(
    std::shared_ptr<Graph> graph, const CaptureTarget& target, std::uint16_t channels, std::uint32_t rate,
    std::uint32_t frames, audio::CaptureCallback on_buffer, audio::StreamErrorCallback on_error) {
  auto capture =
      std::make_unique<GraphCapture>(std::move(graph), channels, frames, std::move(on_buffer), std::move(on_error));
  // On failure `capture` is destroyed on return, which removes the stream; `connect` has released
  // the lock by then.
  if (auto connected = capture->connect(target, rate); !connected) return std::unexpected(connected.error());
  return capture;
}

}  // namespace native_engine::pipewire
