#include "device/backends/pipewire/graph_output.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "device/audio_device.hpp"
#include "device/backends/pipewire/frame_ring.hpp"
#include "device/backends/pipewire/graph_props.hpp"
#include "device/backends/pipewire/stream_format.hpp"
#include "device/backends/pipewire/wake_event.hpp"

namespace native_engine::pipewire {
namespace {

namespace wl = wasapi_low;

// How long the server may take to make the stream's node and agree its format.
constexpr auto connect_limit = std::chrono::seconds(5);
constexpr wl::Status unsupported_format = 0x88890008;  // AUDCLNT_E_UNSUPPORTED_FORMAT

class GraphOutput;

class GraphRender final : public wl::RenderClient {
 public:
  explicit GraphRender(GraphOutput& output) noexcept : output_(output) {}
  wl::Result<std::span<std::byte>> get_buffer(std::uint32_t frames) noexcept override;
  wl::Status release_buffer(std::uint32_t frames, std::uint32_t flags) noexcept override;

 private:
  GraphOutput& output_;
};

class GraphOutput final : public wl::AudioClient {
 public:
  GraphOutput(std::shared_ptr<Graph> graph, Sink sink, bool follows_default)
      : graph_(std::move(graph)), sink_(std::move(sink)), clock_(graph_->clock()) {
    watch_ = std::make_shared<Watch>();
    watch_->sink_id = sink_.id;
    if (follows_default) watch_->default_name = sink_.name;
    watch_->wake = [this] { wake_rt(); };
  }

  ~GraphOutput() override {
    Graph::Lock lock(graph_->loop());
    graph_->forget(watch_);
    if (stream_) {
      spa_hook_remove(&stream_hook_);
      pw_stream_destroy(stream_);  // no process callback runs after this
    }
  }

  wl::Result<wl::WaveFormat> mix_format() override {
    const std::uint16_t channels = static_cast<std::uint16_t>(sink_.channels);
    const std::uint32_t rate = clock_.running_rate();
    return wl::WaveFormat{
        .format_tag = wl::wave_format_extensible,
        .channels = channels,
        .samples_per_second = rate,
        .average_bytes_per_second = rate * 4u * channels,
        .block_align = static_cast<std::uint16_t>(4 * channels),
        .bits_per_sample = 32,
        .extra_size = 22,
        .valid_bits = 32,
        .channel_mask = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1,
        .sub_format = wl::SubFormat::ieee_float,
    };
  }

  wl::Status is_format_supported(wl::ShareMode mode, const wl::WaveFormat& format) override {
    if (mode == wl::ShareMode::exclusive) return unsupported_format;
    return format == *mix_format() ? wl::status::ok : unsupported_format;
  }

  // The graph takes any quantum between its limits: each frame count is a period.
  wl::Result<wl::EnginePeriods> shared_mode_engine_period(const wl::WaveFormat&) override {
    const std::uint32_t minimum = std::max<std::uint32_t>(clock_.min_quantum, 1);
    return wl::EnginePeriods{.default_period = std::clamp(clock_.quantum, minimum, std::max(minimum, clock_.max_quantum)),
                             .fundamental = 1,
                             .minimum = minimum,
                             .maximum = std::max(minimum, clock_.max_quantum)};
  }

  wl::Result<wl::DevicePeriods> device_period() override { return std::unexpected(wl::status::no_interface); }
  wl::Status initialize(wl::ShareMode, std::uint32_t, std::int64_t, std::int64_t, const wl::WaveFormat&) override {
    return wl::status::no_interface;  // the graph is shared: there is no exclusive stream
  }

  wl::Status initialize_shared_stream(std::uint32_t, std::uint32_t period, const wl::WaveFormat& format) override {
    if (stream_) return wl::status::fail;
    if (is_format_supported(wl::ShareMode::shared, format) != wl::status::ok) return unsupported_format;
    period_ = std::max<std::uint32_t>(period, 1);
    channels_ = format.channels;
    rate_ = format.samples_per_second;
    // Room for the largest cycle the graph can ask twice over, so a quantum above the period
    // (another program forcing it) still finds a full cycle.
    const std::uint32_t capacity = std::max({4 * period_, 2 * clock_.max_quantum, 2 * clock_.force_quantum, 8192u});
    ring_.emplace(capacity, channels_);
    staging_.assign(std::size_t{capacity} * channels_, 0.0f);

    Graph::Lock lock(graph_->loop());
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                                    "Music", PW_KEY_APP_NAME, "Orvalune Engine", PW_KEY_NODE_NAME, "orvalune-engine",
                                    PW_KEY_NODE_DESCRIPTION, "Orvalune Engine", PW_KEY_TARGET_OBJECT, sink_.name.c_str(),
                                    // A sink that goes is a lost output the engine reopens, never a
                                    // silent move to another sink.
                                    PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (!props) return wl::status::fail;
    pw_properties_set(props, PW_KEY_NODE_LATENCY, node_latency(period_, rate_).c_str());
    stream_ = pw_stream_new(graph_->core(), "Orvalune Engine", props);  // takes the properties
    if (!stream_) return codes::refused;

    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
      static_cast<GraphOutput*>(data)->on_state(state);
    };
    events_.process = [](void* data) { static_cast<GraphOutput*>(data)->process_rt(); };
    pw_stream_add_listener(stream_, &stream_hook_, &events_, this);

    if (connect_float_stream(stream_, PW_DIRECTION_OUTPUT, rate_, channels_) < 0) return codes::refused;

    const auto until = std::chrono::steady_clock::now() + connect_limit;
    while (true) {
      const auto state = pw_stream_get_state(stream_, nullptr);
      if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) break;
      if (state == PW_STREAM_STATE_ERROR || graph_->gone() || std::chrono::steady_clock::now() >= until)
        return codes::refused;
      pw_thread_loop_timed_wait(graph_->loop(), 1);
    }
    graph_->watch(watch_);
    return watch_->lost.load() ? codes::went_away : wl::status::ok;
  }

  wl::Status query_audio_client() override { return wl::status::ok; }

  wl::Status set_event_handle(std::shared_ptr<wl::Event> event) override {
    auto ours = std::dynamic_pointer_cast<WakeEvent>(event);
    if (!ours) return codes::foreign_event;
    event_ = std::move(ours);
    wake_.store(event_.get());
    return wl::status::ok;
  }

  wl::Result<std::uint32_t> buffer_size() override { return period_; }

  // Frames "queued" as the render loop reckons them: the period less what the ring still needs.
  wl::Result<std::uint32_t> current_padding() noexcept override {
    if (!ring_ || watch_->lost.load()) return std::unexpected(codes::went_away);
    return period_ - std::min(period_, ring_->room(period_));
  }

  wl::Result<std::int64_t> stream_latency() override { return current_stream_latency().value_or(0); }

  std::optional<std::int64_t> current_stream_latency() noexcept override {
    const std::int64_t delay = delay_ns_.load();
    if (delay < 0) return std::nullopt;
    return delay / 100;
  }

  wl::Result<std::unique_ptr<wl::RenderClient>> render_client() override {
    if (!ring_) return std::unexpected(wl::status::fail);
    return std::make_unique<GraphRender>(*this);
  }

  wl::Status start() override {
    if (!stream_) return wl::status::fail;
    {
      Graph::Lock lock(graph_->loop());
      if (pw_stream_set_active(stream_, true) < 0) return codes::refused;
    }
    wake_rt();  // the first cycle finds a period already there
    return wl::status::ok;
  }

  wl::Status stop() override {
    if (!stream_) return wl::status::ok;
    Graph::Lock lock(graph_->loop());
    pw_stream_set_active(stream_, false);
    return wl::status::ok;
  }

  // ---- for the render client, on the output thread ----
  std::span<float> staging(std::uint32_t frames) noexcept {
    const std::size_t samples = std::size_t{frames} * channels_;
    if (samples > staging_.size()) return {};
    return std::span(staging_).first(samples);
  }
  void commit(std::uint32_t frames, bool silent) noexcept {
    auto written = staging(frames);
    if (silent) std::fill(written.begin(), written.end(), 0.0f);
    ring_->write(written);
    primed_.store(true);
    // The graph asked for more than a period last cycle: the loop renders again at once.
    if (ring_->room(period_) > 0) wake_rt();
  }

 private:
  // Loop thread.
  void on_state(pw_stream_state state) {
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) connected_ = true;
    const bool broken = state == PW_STREAM_STATE_ERROR || (connected_ && state == PW_STREAM_STATE_UNCONNECTED);
    if (broken && !watch_->lost.exchange(true)) wake_rt();
    pw_thread_loop_signal(graph_->loop(), false);
  }

  // PipeWire's data thread: one cycle's frames out of the ring; no lock, no allocation, no wait.
  void process_rt() noexcept {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    spa_data& data = buffer->buffer->datas[0];
    const std::uint32_t stride = 4u * channels_;
    if (data.data && ring_) {
      // The graph says how much this cycle wants; a cycle that does not say wants what the last
      // one did (the whole buffer's size would drain the ring into a gap).
      if (buffer->requested > 0) audio_.requested = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer->requested, UINT32_MAX));
      const std::uint32_t frames = std::min(data.maxsize / stride, audio_.requested ? audio_.requested : period_);
      const std::span<float> out(static_cast<float*>(data.data), std::size_t{frames} * channels_);
      const std::uint32_t played = ring_->read_rt(out);
      // A cycle the output thread did not fill in time is a lost period, heard as a gap.
      if (played < frames && primed_.load()) audio::OUTPUT_UNDERRUNS.fetch_add(1);
      data.chunk->offset = 0;
      data.chunk->stride = static_cast<std::int32_t>(stride);
      data.chunk->size = frames * stride;
    }
    pw_stream_queue_buffer(stream_, buffer);

    pw_time time{};
    if (pw_stream_get_time_n(stream_, &time, sizeof time) == 0 && time.rate.denom > 0 && time.delay >= 0)
      delay_ns_.store(time.delay * 1'000'000'000ll * time.rate.num / time.rate.denom);
    wake_rt();
  }

  void wake_rt() noexcept {
    if (auto* event = wake_.load()) event->signal_rt();
  }

  std::shared_ptr<Graph> graph_;
  const Sink sink_;
  const ClockSettings clock_;
  std::shared_ptr<Watch> watch_;
  // Set before the stream starts, read by every thread after.
  std::uint32_t period_ = 0, channels_ = 2, rate_ = 48000;
  std::optional<FrameRing> ring_;
  std::shared_ptr<WakeEvent> event_;
  std::atomic<WakeEvent*> wake_{nullptr};
  // Output thread.
  std::vector<float> staging_;
  // Loop thread (under its lock).
  pw_stream* stream_ = nullptr;
  spa_hook stream_hook_{};
  pw_stream_events events_{};
  bool connected_ = false;
  // PipeWire's data thread.
  struct {
    std::uint32_t requested = 0;  // frames the graph asked for in the last cycle that said
  } audio_;
  // Shared with the data thread.
  std::atomic<bool> primed_{false};
  std::atomic<std::int64_t> delay_ns_{-1};
};

wl::Result<std::span<std::byte>> GraphRender::get_buffer(std::uint32_t frames) noexcept {
  auto samples = output_.staging(frames);
  if (samples.empty() && frames > 0) return std::unexpected(wl::status::fail);
  return std::as_writable_bytes(samples);
}

wl::Status GraphRender::release_buffer(std::uint32_t frames, std::uint32_t flags) noexcept {
  output_.commit(frames, (flags & wl::buffer_flag_silent) != 0);
  return wl::status::ok;
}

}  // namespace

std::unique_ptr<wl::AudioClient> make_graph_output(std::shared_ptr<Graph> graph, Sink sink, bool follows_default) {
  return std::make_unique<GraphOutput>(std::move(graph), std::move(sink), follows_default);
}

}  // namespace native_engine::pipewire
