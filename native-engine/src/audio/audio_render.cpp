// The render callback: one call per output buffer, on the output's real-time thread.
#include <algorithm>
#include <bit>

#include "audio/audio.hpp"
#include "audio/audio_render_steps.hpp"
#include "base/float_mode.hpp"
#include "device/audio_device.hpp"
#include "input/input.hpp"
#include "plugins/plugins.hpp"

namespace native_engine::audio {
namespace {

using Clock = std::chrono::steady_clock;
namespace steps = render_steps;

// Both live_buffer and monitor_buffer must hold two floats for each of these frames, because
// render_chunks takes a stereo view of up to this length from them.
constexpr std::size_t chunk_frames = project::ProjectPlayer::block_frames;  // 4096

// Tells whether this callback came more than 1.5 buffer lengths after the previous one: with 10 ms
// buffers a gap of 16 ms counts and one of 14 ms does not. The first 16 calls are not judged. A
// buffer given up for want of the lock never gets here, so the next gap is measured from the
// callback before it.
bool late(AudioState& state, Clock::time_point now, double buffer_seconds) noexcept {
  bool was_late = false;
  if (state.callbacks >= 16 && state.last_callback) {
    const auto allowed = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<float>(1.5f * static_cast<float>(buffer_seconds)));
    was_late = now - *state.last_callback > allowed;
  }
  state.last_callback = now;
  // Stops at the maximum, since wrapping to 0 would switch the check off for another 16 calls.
  if (state.callbacks < UINT32_MAX) ++state.callbacks;
  return was_late;
}

// The live instruments' stereo block, straight to the output when no project lane takes it.
void add_live_block(std::span<float> out, std::span<const float> live, std::size_t channels,
                    std::size_t frames) noexcept {
  for (std::size_t i = 0; i < frames; ++i) {
    const float left = live[2 * i], right = live[2 * i + 1];
    float* frame = out.data() + i * channels;
    // One channel gets the mean of both sides, so 0.4 and 0.2 add 0.3. Wider outputs get left and
    // right on their first two channels, and the rest stay as they were.
    if (channels == 1) {
      frame[0] += (left + right) * 0.5f;
    } else {
      frame[0] += left;
      frame[1] += right;
    }
  }
}

void render_chunks(AudioState& state, std::span<float> out, std::size_t channels, std::uint32_t rate) noexcept {
  const std::size_t frames = out.size() / channels;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t f = std::min(chunk_frames, frames - done);
    const auto chunk = out.subspan(done * channels, f * channels);
    const auto live = std::span(state.live_buffer).first(2 * f);
    const auto monitor = std::span(state.monitor_buffer).first(2 * f);

    state.synth.render(live, 2);
    if (state.gm && state.use_gm) state.gm->render_add(live, 2, state.synth.volume());
    // The live block goes either straight to the output or into the player, never both, or it
    // would be heard twice.
    const bool lane_takes_live = state.player && state.player->live_lane;
    if (!lane_takes_live) add_live_block(chunk, live, channels, f);
    if (state.monitor) input::pull_monitor(*state.monitor, monitor);
    if (state.player) {
      std::optional<std::span<const float>> live_in, monitor_in;
      if (lane_takes_live) live_in = live;
      if (state.monitor) monitor_in = monitor;
      // A stopped player's fade-out plays its notes and clips on until it is silent.
      const bool stopping = state.player->stopping();
      // state.position moves only while playing, so a fade after a stop reads on from its own
      // stop_position.
      const double at = stopping ? state.stop_position : state.position;
      state.player->render(chunk, channels, at, rate, state.master, state.playing || stopping, live_in, monitor_in);
      if (stopping) state.stop_position += static_cast<double>(f) / rate;
    }
    // Runs without a current player too, because a cleared project's player may still be fading.
    steps::render_fading(state, chunk, channels, f, rate);
    if (state.playing) state.position += static_cast<double>(f) / rate;
    done += f;
  }
}

std::uint8_t voices(const AudioState& state) noexcept {
  std::size_t count = state.synth.active_voices();
  if (state.gm)
    for (const std::uint64_t word : state.gm->held()) count += static_cast<std::size_t>(std::popcount(word));
  return static_cast<std::uint8_t>(count);  // wraps at 256
}

}  // namespace

void render_buffer(Guarded<AudioState>& guarded, std::span<float> out, std::chrono::nanoseconds output_delay,
                   std::uint32_t channel_count, std::uint32_t sample_rate) noexcept {
  // This thread computes audio only, so flushing subnormals for good is harmless.
  if (!plugins::on_audio_thread()) float_mode::flush_denormals();
  plugins::mark_audio_thread();
  const auto now = Clock::now();
  LAST_CALLBACK_MS.store(clock_ms::since_start(now));

  auto access = guarded.try_lock();
  // Waiting here could miss the output's deadline, so a held lock costs one silent buffer: no
  // update, command or MIDI event is taken and the position stands still.
  if (!access) {
    LOCK_MISSES.fetch_add(1);
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  AudioState& state = **access;
  const std::size_t channels = std::max<std::uint32_t>(channel_count, 1);
  const std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
  std::fill(out.begin(), out.end(), 0.0f);
  out = out.first(out.size() - out.size() % channels);  // whole frames only
  const double buffer_seconds = static_cast<double>(out.size() / channels) / rate;

  const bool was_late = late(state, now, buffer_seconds);
  steps::take_updates(state);
  steps::apply_commands(state);
  // Must come before new input is taken: a note-off deferred in this buffer would otherwise be
  // replayed in the same buffer and cut its note at once.
  steps::replay_deferred(state);
  steps::take_midi_input(state, now, output_delay);
  // Placed by the frames rendered, not by this callback's moment, which jitters under load.
  const auto heard = state.heard_frames.place_rt(now + output_delay, out.size() / channels, rate);
  // Published before render_chunks moves the position on, so it is the position at which this
  // buffer starts.
  state.clock->publish(heard, state.position, state.playing);

  render_chunks(state, out, channels, rate);
  state.tap.record(out, channels);

  AudioReport report;
  report.kind = 0;
  report.voices = voices(state);
  report.late = was_late;
  report.playing = state.playing;
  const float spent = std::chrono::duration<float>(Clock::now() - now).count();
  // The share of the buffer's time spent here: 0.2 for 2 ms of a 10 ms buffer. The floor keeps an
  // empty buffer from dividing by zero.
  report.value = spent / std::max(static_cast<float>(buffer_seconds), 0.000001f);
  report.latency_ms = std::chrono::duration<float, std::milli>(output_delay).count();
  report.position = state.position;
  state.reports.try_push(report);  // a full ring drops it
}

}  // namespace native_engine::audio
