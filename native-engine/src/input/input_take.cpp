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

void TakeWriter::drain(CaptureEnds& ends, audio::HeardClock& clock, std::size_t limit) {
  const auto frames_between = [this](auto from, auto to) {
    return std::chrono::duration<double>(to - from).count() * rate;
  };
  const auto now = std::chrono::steady_clock::now();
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
    if (start || free) continue;
    // None while the transport stops: the take is placed by the first buffer heard playing.
    if (auto heard = clock.project_time_at(mark->captured_at))
      start = *heard - static_cast<double>(mark->frames_before) / rate;
  }
  limit &= ~std::size_t{1};  // whole stereo frames
  for (std::size_t waiting = ends.record.size(); waiting > 0; --waiting) {
    auto frame = ends.record.try_pop();
    if (!frame) break;
    if (samples.size() + 2 <= limit) {
      samples.push_back(frame->left);
      samples.push_back(frame->right);
      continue;
    }
    if (!full) {
      full = true;
      log::failure("input", text::fill("the take on {} is as long as a WAV file can be — it stops growing here", name));
    }
  }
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
