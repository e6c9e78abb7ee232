// Connects a PipeWire stream of 32-bit float samples at a rate and channel count, the one format
// the engine's output and capture streams speak. Called on the thread that owns the stream, with
// the loop locked; returns what pw_stream_connect returns (negative on refusal).
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>

namespace native_engine::pipewire {

int connect_float_stream(pw_stream* stream, pw_direction direction, std::uint32_t rate, std::uint32_t channels);

}  // namespace native_engine::pipewire
