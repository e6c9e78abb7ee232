// insert_memory: what building an insert takes, worked out from its record without building it;
// the player's memory estimate adds these up before a project is built.
//
// Threads: any; pure arithmetic over the record, no allocation.
#pragma once

#include <cstddef>

#include "effects/effects.hpp"

namespace native_engine::effects {

// The memory `Insert::build` takes for the record at the rate besides the `Insert` itself, at its
// peak (a reverb's impulse beside its convolver). A plug-in's own memory is not known here.
std::size_t insert_build_bytes(const InsertSpec& record, unsigned sample_rate) noexcept;

}  // namespace native_engine::effects
