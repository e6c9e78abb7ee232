// Recorded takes: the take writer that empties the record ring and places the take on the
// project timeline, and the 24-bit WAV encoding of a finished take (or a mix).
#include <cmath>

#include "audio.hpp"
#include "input.hpp"
#include "log.hpp"
#include "text.hpp"

namespace native_engine::input {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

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
    auto sample = ends.record.try_pop();
    if (!sample) break;
    if (samples.size() < limit) {
      samples.push_back(*sample);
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

std::vector<std::uint8_t> wav_24(const Take& take) {
  const std::size_t count = take.samples.size() & ~std::size_t{1};  // whole stereo frames
  const auto data_size = static_cast<std::uint32_t>(3 * count);
  std::vector<std::uint8_t> out;
  out.reserve(44 + 3 * count);
  put_tag(out, "RIFF");
  put_u32(out, data_size + 36);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 2);  // channels
  put_u32(out, take.rate);
  put_u32(out, take.rate * 6);  // bytes per second
  put_u16(out, 6);              // bytes per frame
  put_u16(out, 24);             // bits per sample
  put_tag(out, "data");
  put_u32(out, data_size);
  out.resize(44 + 3 * count);
  std::uint8_t* byte = out.data() + 44;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = take.samples[i];
    const float clamped = std::isnan(x) ? 0.0f : (x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x));
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::round(clamped * 8388607.0)));
    *byte++ = static_cast<std::uint8_t>(bits);
    *byte++ = static_cast<std::uint8_t>(bits >> 8);
    *byte++ = static_cast<std::uint8_t>(bits >> 16);
  }
  return out;
}

}  // namespace native_engine::input
