// graph_capture: a capture stream on the PipeWire graph, as the device layer's input stream. It
// records one source node (or a sink's monitor, when that was chosen) as interleaved 32-bit
// floats at the graph's rate, asking the graph for the buffer frames as its node latency.
// PipeWire's process callback hands each cycle's buffer straight to the capture callback, whose
// rings are lock-free; a server or source that goes away is reported once through the error
// callback, and the stream stays as it is until dropped.
//
// Threads: made, started and dropped on the audio host thread (they take the loop's lock and may
// wait for the server); the capture callback runs on PipeWire's data thread and must not lock,
// allocate or wait; the error callback runs on PipeWire's loop thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "device/audio_device.hpp"
#include "device/backends/pipewire/graph.hpp"

namespace native_engine::pipewire {

struct CaptureTarget {
  Source node;
  bool monitor = false;  // record the sink `node`'s monitor
};

// Connects (inactive) a capture stream of `channels` at `rate` for `target`; `start` makes it run.
// An English sentence when the server refuses it or does not make it within a few seconds.
std::expected<std::unique_ptr<audio::LayerStream>, std::string> make_graph_capture(
    std::shared_ptr<Graph> graph, const CaptureTarget& target, std::uint16_t channels, std::uint32_t rate,
    std::uint32_t frames, audio::CaptureCallback on_buffer, audio::StreamErrorCallback on_error);

}  // namespace native_engine::pipewire
