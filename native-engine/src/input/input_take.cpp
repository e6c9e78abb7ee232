// Recorded takes: the take writer that empties the record ring and places the take on the
// project timeline.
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
  while (auto mark = ends.marks.try_pop()) {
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
