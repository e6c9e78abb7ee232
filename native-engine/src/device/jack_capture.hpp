// jack_capture: which JACK clients are real capture sources: those with physical audio outputs (a
// sound card's or a dummy driver's capture ports). Not the engine's own output ports, nor a sink's
// monitor, nor another program's outputs, which PipeWire's JACK library lists beside them.
//
// Threads: the audio host and the other device-layer callers; opens a short-lived client.
#pragma once

#include <string>
#include <vector>

namespace native_engine::jack_capture {

// True when a port of that full name ("client:port") plays back what a sink plays (a monitor).
bool is_monitor_port(const std::string& port);

// The names of the clients with physical capture ports that are not monitors, in the server's
// order, the engine's own left out; empty when no server answers.
std::vector<std::string> capture_clients();

}  // namespace native_engine::jack_capture
