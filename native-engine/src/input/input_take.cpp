// Recorded takes: the take writer that empties the record ring and places the take on the
// project timeline.
#include <algorithm>
#include <cmath>

#include "device/heard_clock.hpp"
#include "input/input.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace native_engine::input {

TakeWriter TakeWriter::create(std::string name, std::uint32_t rate, bool free) {
  TakeWriter writer;
  writer.name = std::move(name);
  writer.rate = rate;
  writer.free = free;
  if (free) writer.start = 0.0;
  writer.samples.reserve(std::size_t{rate} * 120);  // a minute of stereo
  return writer;
}

namespace {

// Appends one stereo frame unless the take is as long as a WAV file can be.
void append(TakeWriter& writer, StereoFrame frame, std::size_t limit) {
  if (writer.samples.size() + 2 <= limit) {
    writer.samples.push_back(frame.left);
    writer.samples.push_back(frame.right);
    return;
  }
  if (!writer.full) {
    writer.full = true;
    log::failure("input", text::fill("the take on {} is as long as a WAV file can be — it stops growing here", writer.name));
  }
}

// Frames the capture had no room for: reported with where they were, and kept as silence.
void keep_gap(TakeWriter& writer, std::uint64_t frames, std::uint64_t at_frame, std::size_t limit) {
  writer.lost += frames;
  const double seconds = static_cast<double>(at_frame) / std::max<std::uint32_t>(writer.rate, 1);
  log::failure("input", text::fill("the take on {} lost {} frames at {} s into it (the disk writer fell behind) — "
                                   "they are kept as silence",
                                   writer.name, frames, text::fixed(seconds, 3)));
  for (std::uint64_t frame = 0; frame < frames && !writer.full; ++frame) append(writer, StereoFrame{}, limit);
}

}  // namespace

void TakeWriter::drain(CaptureEnds& ends, audio::HeardClock& clock, std::size_t limit) {
  const auto frames_between = [this](auto from, auto to) {
    return std::chrono::duration<double>(to - from).count() * rate;
  };
  const auto now = std::chrono::steady_clock::now();
  limit &= ~std::size_t{1};  // whole stereo frames
  while (auto mark = ends.marks.try_pop()) {
    longest_lag = std::max<std::chrono::nanoseconds>(longest_lag, now - mark->captured_at);
    // The first buffer may reach back before the arming: its frames captured earlier are cut.
    if (armed_at && !first_frame) {
      const double before = std::round(frames_between(mark->captured_at, *armed_at));
      first_frame = mark->frames_before + static_cast<std::uint64_t>(std::max(before, 0.0));
    }
    // The first buffer captured after the stop: every frame captured before it is here.
    if (stopped_at && !end_frame && mark->captured_at >= *stopped_at) {
      const double after = std::round(frames_between(*stopped_at, mark->captured_at));
      end_frame = mark->frames_before - std::min<std::uint64_t>(mark->frames_before, static_cast<std::uint64_t>(after));
    }
    if (!start && !free) {
      // None while the transport stops: the take is placed by the first buffer heard playing.
      if (auto heard = clock.project_time_at(mark->captured_at))
        start = *heard - static_cast<double>(mark->frames_before) / rate;
    }
    if (mark->lost_before > 0) keep_gap(*this, mark->lost_before, mark->frames_before - mark->lost_before, limit);
    for (std::uint64_t frame = 0; frame < mark->frames; ++frame) {
      auto popped = ends.record.try_pop();
      if (!popped) break;
      append(*this, *popped, limit);
    }
  }
}

void TakeWriter::settle(std::uint64_t dropped_total, std::size_t limit) {
  if (dropped_total <= lost) return;
  const std::uint64_t at_frame = samples.size() / 2;
  keep_gap(*this, dropped_total - lost, at_frame, limit & ~std::size_t{1});
}

std::optional<Take> TakeWriter::finish() && {
  if (!start) return std::nullopt;
  const std::size_t held = samples.size() / 2;
  const std::size_t end = std::min<std::uint64_t>(end_frame.value_or(held), held);
  const std::size_t first = std::min<std::uint64_t>(first_frame.value_or(0), end);
  samples.resize(2 * end);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(2 * first));
  if (!free) *start += static_cast<double>(first) / rate;
  if (*start < 0) {
    const std::size_t frames = samples.size() / 2;
    const double before_zero = std::round(static_cast<double>(rate) * -*start);
    const std::size_t dropped = before_zero >= static_cast<double>(frames) ? frames : static_cast<std::size_t>(before_zero);
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(2 * dropped));
    start = 0.0;
  }
  if (samples.size() < 2) return std::nullopt;
  return Take{std::move(name), std::move(samples), *start, rate};
}


}  // namespace native_engine::input
