// Note-to-sound on PipeWire: the engine's shared output on a private headless PipeWire server
// (null sink), at 128 and 256 frames. Each iteration asks the render callback for a note (as the
// command ring would) and waits until a capture stream on the sink's monitor hears it:
// "note_to_sound_ms" is that time, an upper bound (it includes the monitor's own cycle).
// "xruns_per_minute" counts the periods the output lost (filled with silence) while it ran.
#include <benchmark/benchmark.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "device/audio_device.hpp"
#include "device/backends/low_latency.hpp"
#include "support/pipewire_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace wl = native_engine::wasapi_low;

// The ear and the benchmark both stamp with this steady clock, so their times can be subtracted
// and a change of the system time can't disturb them.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// A capture stream on a sink's monitor that notes when it first hears sound after being armed.
class MonitorEar {
 public:
  // The loop's thread is already running when the stream is made, so the loop lock is held until
  // the stream is connected.
  MonitorEar(const std::string& sink, unsigned rate, unsigned frames) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("bench-ear", nullptr);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    // The capture-sink property makes the stream record what the sink plays instead of looking for
    // a source such as a microphone.
    auto* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                                    sink.c_str(), PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_CONFIG_NAME,
                                    "client-rt.conf", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", frames, rate);
    // The stream keeps a pointer to this table, which is why it is a member and not a local.
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.process = [](void* data) { static_cast<MonitorEar*>(data)->process(); };
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "bench-ear", props, &events_, this);
    std::uint8_t pod[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, pod, sizeof pod);
    spa_audio_info_raw raw{};
    // One channel of floats lets process() scan a buffer as a single run of samples.
    raw.format = SPA_AUDIO_FORMAT_F32;
    raw.rate = rate;
    raw.channels = 1;
    raw.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &raw)};
    // MAP_BUFFERS makes the sample memory readable in process(), and RT_PROCESS calls it on
    // PipeWire's realtime data thread, so the results pass to the benchmark through atomics.
    pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_thread_loop_unlock(loop_);
  }
  ~MonitorEar() {
    // The stream goes first, under the lock, while the loop still runs. The lock must be released
    // before the stop, which waits for the loop's thread and could otherwise deadlock.
    pw_thread_loop_lock(loop_);
    pw_stream_destroy(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  void arm() {
    // Cleared before arming: in the other order, a time recorded in between would be wiped and the
    // note lost.
    heard_ns_.store(0);
    armed_.store(true);
  }
  std::int64_t heard_ns() const { return heard_ns_.load(); }
  // Tells of the latest buffer only, and is also true before the first one arrives.
  bool hears_silence() const { return !loud_.load(); }

 private:
  void process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    const spa_data& data = buffer->buffer->datas[0];
    bool loud = false;
    if (data.data && data.chunk) {
      // Offset and size are in bytes: a chunk of 512 bytes holds 128 samples.
      const auto* samples = static_cast<const float*>(data.data) + data.chunk->offset / sizeof(float);
      for (std::uint32_t i = 0; i < data.chunk->size / sizeof(float); ++i) loud = loud || std::fabs(samples[i]) > 0.1f;
    }
    loud_.store(loud);
    // The exchange disarms the ear, so only the first loud buffer after arm() is stamped. The time
    // is when that buffer is handled, not the position of the loud sample within it.
    if (loud && armed_.exchange(false)) heard_ns_.store(now_ns());
    // Every buffer taken must go back, silent or not, or the stream runs out of them.
    pw_stream_queue_buffer(stream_, buffer);
  }
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_stream_events events_{};
  std::atomic<bool> armed_{false}, loud_{false};
  std::atomic<std::int64_t> heard_ns_{0};
};

void NoteToSound(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  test_support::PipeWireServer server;
  const auto& sink = server.options().sinks.front();
  // Declared before the output, whose callback refers to it, so that it is destroyed after it.
  std::atomic<bool> note{false};
  auto opened = wl::open(
      wl::platform_audio_system(),
      {[&note](std::span<float> out, std::chrono::nanoseconds, std::uint32_t, std::uint32_t) noexcept {
         const float level = note.load() ? 0.5f : 0.0f;
         // Samples are taken in pairs, one per channel: samples 0 and 1 get -level, 2 and 3 get
         // +level. The sign flips every frame, so a note is at full level from its first frame,
         // and both channels agree, so a mix to mono doesn't cancel them.
         for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i / 2) % 2 ? level : -level;
       },
       [](std::uint32_t) {}},
      std::nullopt, frames, {}, wl::Mode::shared);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  MonitorEar ear(sink, opened->second.sample_rate, frames);
  // Gives both streams a second to settle; the underrun count is cleared afterwards, so losses at
  // start-up aren't reported.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  native_engine::audio::OUTPUT_UNDERRUNS.store(0);
  const auto started = Clock::now();
  double total_ms = 0, worst_ms = 0;
  std::int64_t heard = 0;
  for (auto _ : state) {
    // The previous note must have died away at the monitor before arming, or its tail would be
    // taken for the new one.
    note.store(false);
    while (!ear.hears_silence()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + heard % 7));  // not in step with the graph
    ear.arm();
    // Stamped after arming and before the note is set, so the whole wait is counted and the first
    // loud buffer can't be missed.
    const auto asked = now_ns();
    note.store(true);
    const auto limit = Clock::now() + std::chrono::seconds(2);
    while (ear.heard_ns() == 0 && Clock::now() < limit) std::this_thread::yield();
    // A note not heard within two seconds is left out of the mean and the worst time.
    if (ear.heard_ns() == 0) continue;
    const double ms = (ear.heard_ns() - asked) / 1e6;
    total_ms += ms;
    worst_ms = std::max(worst_ms, ms);
    ++heard;
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
  state.counters["note_to_sound_ms"] = heard ? total_ms / heard : 0;
  state.counters["worst_ms"] = worst_ms;
  // One period for comparison: 128 frames at 48 kHz is about 2.67 ms.
  state.counters["period_ms"] = frames * 1000.0 / opened->second.sample_rate;
  // The minutes cover the whole loop, pauses included, and the floor avoids a division by zero.
  state.counters["xruns_per_minute"] = native_engine::audio::OUTPUT_UNDERRUNS.load() / std::max(minutes, 1e-9);
}
// The count is fixed because each iteration sleeps at least 50 ms: 200 of them take over ten
// seconds.
BENCHMARK(NoteToSound)->Arg(128)->Arg(256)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
