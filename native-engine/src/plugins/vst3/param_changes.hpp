// vst3 parameter ring: `ParamChange` is one parameter change on its way to a plug-in's audio side.
// Changes travel through one lock-free ring of 1024 per plug-in; its writing end sits behind a lock
// because two writers share it (the plug-in's own edits through the component handler, and the
// engine's `set_param`), while the audio side alone reads the other end.
//
// Threads: writers lock `ParamWriter` (blocking) from any thread but the audio thread, which only
// try-locks it; the reading end belongs to the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/guarded.hpp"
#include "base/spsc_ring.hpp"

namespace native_engine::plugins::vst3 {

struct ParamChange {
  std::uint32_t id = 0;
  double value = 0;  // normalized, 0 to 1
};

inline constexpr std::size_t kParamRingSize = 1024;

using ParamWriter = Guarded<RingProducer<ParamChange>>;

}  // namespace native_engine::plugins::vst3
