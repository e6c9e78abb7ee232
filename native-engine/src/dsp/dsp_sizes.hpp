// dsp_sizes: what the blocks of dsp.hpp will take, worked out without making them, for estimates
// of a player's memory before it is built.
//
// Threads: any; pure arithmetic, no allocation. Defined in dsp.cpp beside the blocks they size.
#pragma once

#include <cstddef>

namespace native_engine::dsp {

// The samples per channel of `reverb_impulse` for these arguments.
std::size_t reverb_impulse_length(float decay_seconds, float pre_delay_ms, unsigned sample_rate) noexcept;

// The bytes a `Convolver` allocates for an impulse of this many samples per channel.
std::size_t convolver_bytes(std::size_t impulse_length) noexcept;

}  // namespace native_engine::dsp
