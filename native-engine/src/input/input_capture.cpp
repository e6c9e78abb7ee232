// The capture side of the audio input: the rings the capture callback fills, the callback itself
// and the render callback's pull from the monitor ring.
#include <algorithm>
#include <bit>
#include <cmath>

#include "input/input.hpp"

namespace native_engine::input {
namespace {

void raise_peak_rt(std::atomic<std::uint32_t>& cell, float peak) noexcept {
  auto seen = cell.load(std::memory_order_relaxed);
  while (std::bit_cast<float>(seen) < peak &&
         !cell.compare_exchange_weak(seen, std::bit_cast<std::uint32_t>(peak), std::memory_order_relaxed)) {
  }
}

}  // namespace

Tapped taps(std::shared_ptr<std::atomic<std::uint64_t>> armed, std::shared_ptr<std::atomic<std::uint32_t>> stats_peak,
            std::shared_ptr<std::atomic<std::uint32_t>> shell_peak) {
  auto [monitor_in, monitor_out] = make_ring<StereoFrame>(monitor_ring_frames);
  auto [record_in, record_out] = make_ring<StereoFrame>(record_ring_frames);
  auto [marks_in, marks_out] = make_ring<CaptureMark>(mark_ring_marks);
  auto progress = std::make_shared<CaptureProgress>();
  InputTaps taps{std::move(monitor_in), std::move(record_in), std::move(marks_in), std::move(armed),
                 std::move(stats_peak), std::move(shell_peak), progress, 0, 0, 0, {}};
  return {std::move(taps), std::move(monitor_out), CaptureEnds{std::move(record_out), std::move(marks_out), progress}};
}

void capture_rt(InputTaps& taps, const CaptureBuffer& buffer, std::atomic<float>& latency_ms) noexcept {
  const auto delay = std::max(buffer.delay, std::chrono::nanoseconds::zero());
  latency_ms.store(std::chrono::duration<float, std::milli>(delay).count(), std::memory_order_relaxed);
  // A delay reaching back before the clock's origin cannot be an instant: the callback's own then.
  const auto measured = delay < buffer.now.time_since_epoch() ? buffer.now - delay : buffer.now;

  const std::size_t channels = buffer.channels;
  const std::size_t frames = channels == 0 ? 0 : buffer.samples.size() / channels;
  // Every buffer counts, armed or not, so the stream's frame count stays whole.
  const auto captured_at = taps.placing.place_rt(measured, frames, buffer.rate);
  taps.progress->writing.store(true);  // before the flag is read (both sequentially consistent)
  const std::uint64_t arming = taps.armed->load();
  const bool armed = arming != 0;
  bool recording = false;
  if (armed) {
    if (taps.counting != arming) {  // the first buffer of a new take
      taps.recorded = 0;
      taps.lost = 0;
      taps.progress->dropped.store(0, std::memory_order_relaxed);
    }
    taps.counting = arming;
    // The buffer goes in whole or not at all, so the take knows exactly where a gap lies.
    const bool room = taps.record.capacity() - taps.record.size() >= frames &&
                      taps.marks.size() < taps.marks.capacity();
    if (room) {
      recording = true;
    } else {
      taps.lost += frames;
      taps.progress->dropped.fetch_add(frames, std::memory_order_relaxed);
    }
  } else {
    taps.counting = 0;
  }

  float peak = 0.0f;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const float* at = buffer.samples.data() + frame * channels;
    const float left = at[0];
    const float right = channels > 1 ? at[1] : at[0];
    taps.monitor.try_push(StereoFrame{left, right});  // a full ring drops the frame
    if (recording) taps.record.try_push(StereoFrame{left, right});
    for (const float sample : {left, right}) {
      const float magnitude = std::fabs(sample);
      if (magnitude > peak) peak = magnitude;  // a NaN compares false and never raises it
    }
  }
  if (recording) {
    // After its frames: a reader that sees the mark finds them all in the record ring.
    taps.marks.try_push(CaptureMark{taps.recorded, captured_at, frames, taps.lost});
    taps.lost = 0;
  }
  if (armed) taps.recorded += frames;  // every frame, also those the rings had no room for
  raise_peak_rt(*taps.stats_peak, peak);
  raise_peak_rt(*taps.shell_peak, peak);
  taps.progress->writing.store(false, std::memory_order_release);
}

void CaptureEnds::clear() {
  while (marks && marks.try_pop()) {
  }
  while (record && record.try_pop()) {
  }
}

void pull_monitor(RingConsumer<StereoFrame>& ring, std::span<float> out) noexcept {
  const std::size_t frames = out.size() / 2;
  const std::size_t keep = std::max<std::size_t>(1024, frames);  // frames of backlog kept
  if (const std::size_t waiting = ring.size(); waiting > keep) {
    for (std::size_t drop = waiting - keep; drop > 0; --drop) ring.try_pop();
  }
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const auto popped = ring.try_pop().value_or(StereoFrame{});  // dry: silence
    out[2 * frame] = popped.left;
    out[2 * frame + 1] = popped.right;
  }
  if (out.size() % 2 != 0) out.back() = 0.0f;
}

}  // namespace native_engine::input
