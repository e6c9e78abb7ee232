#include "media/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace native_engine::media {
namespace {

void put_u16(std::uint8_t*& out, std::uint16_t value) noexcept {
  *out++ = static_cast<std::uint8_t>(value);
  *out++ = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t*& out, std::uint32_t value) noexcept {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(value >> shift);
}

void put_tag(std::uint8_t*& out, const char (&tag)[5]) noexcept {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(tag[i]);
}

// x clamped to -1..1 (NaN as 0), times 8388607, rounded half away from zero. The product of a
// float and 8388607 is exact in a double, and so is its fraction beside the truncated value, so
// comparing that fraction with one half rounds exactly as std::round does, in a loop that vectorises.
std::int32_t pcm_24(float x) noexcept {
  float clamped = x > 1.0f ? 1.0f : x;
  clamped = clamped < -1.0f ? -1.0f : clamped;
  clamped = x == x ? clamped : 0.0f;  // NaN
  const double scaled = clamped * 8388607.0;
  const auto whole = static_cast<std::int32_t>(scaled);
  const double rest = scaled - static_cast<double>(whole);
  return whole + static_cast<std::int32_t>(rest >= 0.5) - static_cast<std::int32_t>(rest <= -0.5);
}

constexpr std::size_t run_samples = 1024;

}  // namespace

std::array<std::uint8_t, wav_24_header_size> wav_24_header(std::uint32_t rate, std::size_t samples) noexcept {
  const auto data_size = static_cast<std::uint32_t>(3 * samples);
  std::array<std::uint8_t, wav_24_header_size> header{};
  std::uint8_t* out = header.data();
  put_tag(out, "RIFF");
  put_u32(out, data_size + 36);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 2);  // channels
  put_u32(out, rate);
  put_u32(out, rate * 6);  // bytes per second
  put_u16(out, 6);         // bytes per frame
  put_u16(out, 24);        // bits per sample
  put_tag(out, "data");
  put_u32(out, data_size);
  return header;
}

void put_pcm_24(std::span<const float> samples, std::uint8_t* out) noexcept {
  static_assert(std::endian::native == std::endian::little, "samples are stored as they lie in memory");
  std::int32_t values[run_samples];
  for (std::size_t from = 0; from < samples.size(); from += run_samples) {
    const std::size_t n = std::min(run_samples, samples.size() - from);
    for (std::size_t i = 0; i < n; ++i) values[i] = pcm_24(samples[from + i]);
    // Four bytes per store, low byte first: the fourth is overwritten by the next sample, so the
    // last sample of all is written byte by byte to stay inside the image.
    const bool last_run = from + n == samples.size();
    const std::size_t whole = last_run ? n - 1 : n;
    for (std::size_t i = 0; i < whole; ++i) std::memcpy(out + 3 * (from + i), &values[i], 4);
    if (last_run) {
      std::uint8_t* byte = out + 3 * (from + n - 1);
      const auto bits = static_cast<std::uint32_t>(values[n - 1]);
      byte[0] = static_cast<std::uint8_t>(bits);
      byte[1] = static_cast<std::uint8_t>(bits >> 8);
      byte[2] = static_cast<std::uint8_t>(bits >> 16);
    }
  }
}

std::vector<std::uint8_t> wav_24(const Take& take) {
  const std::size_t count = take.samples.size() & ~std::size_t{1};  // whole stereo frames
  std::vector<std::uint8_t> out(wav_24_header_size + 3 * count);
  const auto header = wav_24_header(take.rate, count);
  std::copy(header.begin(), header.end(), out.begin());
  put_pcm_24(std::span(take.samples).first(count), out.data() + wav_24_header_size);
  return out;
}

}  // namespace native_engine::media
