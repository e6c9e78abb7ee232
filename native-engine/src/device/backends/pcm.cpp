/*
 * Turns the engine's float samples into the little-endian bytes a device plays and describes those
 * bytes as a wave format, with both halves taking the sample width from `bytes_per_sample` so that
 * the announced block size matches what is written.
 */
#include "device/backends/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace native_engine::wasapi_low {
namespace {

// Into [-1, 1]; a sample that is not a number becomes silence.
float clamped(float sample) noexcept {
  if (std::isnan(sample)) return 0.0f;
  return std::clamp(sample, -1.0f, 1.0f);
}

// Shifts instead of copying memory, so the byte order does not depend on the host. With `bytes` at
// 3 the top byte is dropped, which keeps the sign of a value that fits 24 bits.
void put_le(std::byte* at, std::uint32_t value, std::size_t bytes) noexcept {
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::size_t Pcm::write(Kind kind, std::span<const float> samples, std::span<std::byte> out) noexcept {
  const std::size_t width = bytes_per_sample(kind);
  const std::size_t count = std::min(samples.size(), out.size() / width);
  std::byte* at = out.data();
  for (std::size_t i = 0; i < count; ++i, at += width) {
    switch (kind) {
      // The bits go out unchanged: this kind neither clamps nor silences a NaN.
      case Float32: {
        std::uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        put_le(at, bits, 4);
        break;
      }
      case Int32: {
        // Computed in double: 2147483647 is not a float, and the clamp keeps it in range.
        const double scaled = static_cast<double>(clamped(samples[i])) * 2147483647.0;
        put_le(at, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)), 4);
        break;
      }
      case Int24: {
        const float scaled = clamped(samples[i]) * 8388607.0f;
        // The cast truncates toward zero: -1.0 gives -8388607, which is 0xFF800001 and goes out as
        // 01 00 80.
        put_le(at, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)), 3);
        break;
      }
      case Int16: {
        const float scaled = std::clamp(clamped(samples[i]) * 32767.0f, -32768.0f, 32767.0f);
        put_le(at, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)), 2);
        break;
      }
    }
  }
  return count;
}

WaveFormat format_for(Pcm pcm, std::uint16_t channels, std::uint32_t rate) noexcept {
  const auto width = static_cast<std::uint16_t>(Pcm::bytes_per_sample(pcm.kind));
  const auto block = static_cast<std::uint16_t>(channels * width);
  // Shifting a 32-bit one by 32 would be undefined, so the count stops at 31; two channels give (1
  // << 2) - 1 = 3.
  const unsigned speakers = std::min<unsigned>(channels, 31);
  return WaveFormat{
      .format_tag = wave_format_extensible,
      .channels = channels,
      .samples_per_second = rate,
      .average_bytes_per_second = block * rate,
      .block_align = block,
      .bits_per_sample = static_cast<std::uint16_t>(8 * width),
      .extra_size = 22,
      .valid_bits = pcm.valid_bits,
      .channel_mask = (1u << speakers) - 1,
      .sub_format = pcm.kind == Pcm::Float32 ? SubFormat::ieee_float : SubFormat::pcm,
  };
}

}  // namespace native_engine::wasapi_low
