// Insert effects: the running effects of a processing strip and their live-settable settings.
//
// Threads: settings are made on the control side and carried to the audio thread by value.
#pragma once

#include <array>
#include <cstdint>

#include "dsp.hpp"

namespace native_engine::effects {

// One entry of an insert's equaliser table; filter none marks an unused or unknown band.
struct EqBand {
  float frequency = 0.0f;  // Hz
  float gain = 0.0f;       // dB
  float q = 0.0f;
  dsp::FilterKind filter = dsp::FilterKind::none;
  bool enabled = false;
};

inline constexpr std::size_t max_params = 6;
inline constexpr std::size_t max_bands = 8;

// The live-settable part of an insert: plain data of fixed size, so it travels to the audio
// thread inside a command and is applied there without allocating.
struct InsertSettings {
  std::array<float, max_params> params{};  // normalised, in the kind's catalog order; unused 0
  std::array<EqBand, max_bands> bands{};
  std::uint8_t band_count = 0;  // bands used, at most 8
  bool enabled = true;
};

}  // namespace native_engine::effects
