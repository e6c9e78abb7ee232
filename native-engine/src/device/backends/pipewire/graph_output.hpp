// graph_output: the audio client of the endpoint API over one PipeWire playback stream. The
// stream asks the graph for the period as its node latency and plays the graph's rate with the
// sink's channels. PipeWire's process callback takes each cycle's frames from a ring that the
// engine's output thread keeps filled, and signals the device's event; the output thread renders
// into the ring through the render client. A server that goes away, a sink that goes, a stream
// error or, for a stream that follows the default sink, a new default make the client's queued
// frames unreadable, which ends the render loop as a lost output.
//
// Threads: the output thread calls every method; the process callback runs on PipeWire's data
// thread and only copies, counts and signals; stream events run on PipeWire's loop thread.
#pragma once

#include <memory>

#include "device/backends/endpoint.hpp"
#include "device/backends/pipewire/graph.hpp"

namespace native_engine::pipewire {

// A client for `sink` on `graph`; `follows_default` when the sink was chosen as the default one.
std::unique_ptr<wasapi_low::AudioClient> make_graph_output(std::shared_ptr<Graph> graph, Sink sink,
                                                           bool follows_default);

}  // namespace native_engine::pipewire
