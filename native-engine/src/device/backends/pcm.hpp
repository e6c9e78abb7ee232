// Pcm: the sample formats an exclusive output can play, the device format that asks for each, and
// the conversion of the engine's float samples into the device's bytes.
//
// Threads: any; `write` runs on the output thread for every buffer and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/backends/endpoint.hpp"

namespace native_engine::wasapi_low {

struct Pcm {
  enum Kind : std::uint8_t { Float32 = 0, Int32 = 1, Int24 = 2, Int16 = 3 };
  Kind kind = Float32;
  std::uint16_t valid_bits = 32;  // 32 or 24 for `Int32`; the container's bits otherwise
  bool operator==(const Pcm&) const = default;

  static constexpr std::size_t bytes_per_sample(Kind kind) noexcept {
    switch (kind) {
      case Int24:
        return 3;
      case Int16:
        return 2;
      default:
        return 4;
    }
  }

  // Converts as many samples as both spans hold (the smaller of the float count and the bytes'
  // whole samples) into little-endian device samples; the integer kinds clamp into [-1, 1] first
  // and write 0 for a sample that is not a number. Returns the samples written. Output thread.
  static std::size_t write(Kind kind, std::span<const float> samples, std::span<std::byte> out) noexcept;
};

// The exclusive-mode format that asks for `pcm` at the mix format's channels and rate
// (WAVEFORMATEXTENSIBLE, the channel mask of the first min(channels, 31) speakers).
WaveFormat format_for(Pcm pcm, std::uint16_t channels, std::uint32_t rate) noexcept;

// The order in which an exclusive output asks the device for a format: float first, then the
// integer formats from the widest down.
inline constexpr Pcm probe_order[] = {
    {Pcm::Float32, 32}, {Pcm::Int32, 32}, {Pcm::Int32, 24}, {Pcm::Int24, 24}, {Pcm::Int16, 16},
};

}  // namespace native_engine::wasapi_low
