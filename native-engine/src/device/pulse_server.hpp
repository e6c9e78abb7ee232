// pulse_server: what a PulseAudio server (or pipewire-pulse) that clients would reach offers: its
// sinks and sources with their formats, and its defaults. Asked over libpulse without ever
// starting a server (the health check looks every two seconds), within a bounded time.
//
// Threads: any thread but an audio one; a look blocks for at most its limit and allocates.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace native_engine::audio::pulse_server {

struct Device {
  std::string name;         // the server's own name, which a stream connects to
  std::string description;  // what the user sees ("Built-in Audio Analog Stereo")
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool monitor = false;  // a source that plays back a sink (what some program plays)
};

struct Listing {
  std::vector<Device> sinks;
  std::vector<Device> sources;
  std::string default_sink;    // a sink's `name`, empty when the server names none
  std::string default_source;  // a source's `name`, empty when the server names none
};

// The server's devices; the error text when no server answers within `limit` (never spawns one).
std::expected<Listing, std::string> list(std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

// The capture source a user means by "the default input": the server's default source unless it
// is a monitor, else the first source that is not one; null when every source is a monitor.
const Device* default_capture(const Listing& listing);

}  // namespace native_engine::audio::pulse_server
