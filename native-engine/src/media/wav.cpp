#include "media/wav.hpp"

#include <cmath>

namespace native_engine::media {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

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

}  // namespace native_engine::media
