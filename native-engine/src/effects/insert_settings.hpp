// insert_settings: the live-settable part of an insert and where an insert sits, as plain data of
// fixed size. It travels to the audio thread inside a command and is applied there without
// allocating, so it depends on nothing but the filter kinds of the DSP blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/dsp.hpp"

namespace native_engine::effects {

inline constexpr std::size_t max_params = 6;
inline constexpr std::size_t max_bands = 8;

// One entry of an insert's equaliser table; filter none marks an unused or unknown band.
struct EqBand {
  float frequency = 0.0f;  // Hz
  float gain = 0.0f;       // dB
  float q = 0.0f;
  dsp::FilterKind filter = dsp::FilterKind::none;
  bool enabled = false;
};

// The live-settable part of an insert: plain data of fixed size, so it travels to the audio
// thread inside a command and is applied there without allocating.
struct InsertSettings {
  std::array<float, max_params> params{};  // normalised, in the kind's catalog order; unused 0
  std::array<EqBand, max_bands> bands{};
  std::uint8_t band_count = 0;  // bands used, at most 8
  bool enabled = true;
};

// Which chain an insert belongs to: a lane's or a bus's (by index) or the master's.
struct InsertTarget {
  enum class Chain : std::uint8_t { lane, bus, master };
  Chain chain;
  std::uint16_t index;  // unused for the master
};

}  // namespace native_engine::effects
