// midi_ports: the MIDI port layer as the MIDI hub and the virtual keyboard use it. `PortLayer` lists
// and opens the machine's MIDI inputs and outputs; `system_ports()` is the one over RtMidi (the
// ALSA sequencer when the machine has one, JACK MIDI otherwise); tests give a fake of their own.
//
// A port is known by its place in the listing and its name. Opening finds it again by name among
// the current ports (the place first), so a port that moved in the list still opens; one that is
// gone gives an error.
//
// Threads: any; every call makes its own client, so calls of different threads never share one.
// An input's callback runs on the layer's own thread and must never wait, allocate or print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace native_engine::midi_ports {

struct Port {
  std::size_t index = 0;  // place in the listing it came from
  std::string name;
};

// Called on the layer's thread with the bytes of one incoming message and the data given at open.
using InputCallback = void (*)(std::span<const std::uint8_t> bytes, void* data) noexcept;

// The names of a listing in the layer's order, none for a name that cannot be read; an error when
// the layer could not list at all (a listing that failed is not one without ports).
using Listing = std::expected<std::vector<std::optional<std::string>>, std::string>;

// An open input; closing it is destroying it. The callback runs no more once it is gone.
class InputConnection {
public:
  virtual ~InputConnection() = default;
};

// An open output connection.
class MidiOutput {
public:
  virtual ~MidiOutput() = default;
  // Sends one message; failures are the caller's to ignore.
  virtual void send(std::span<const std::uint8_t> bytes) = 0;
};

class PortLayer {
public:
  virtual ~PortLayer() = default;
  virtual Listing inputs() = 0;
  // Opens the input under the connection name `client`, dropping system-exclusive messages, time
  // code quarter frames, timing clock and active sensing. The layer's error text on failure.
  virtual std::expected<std::unique_ptr<InputConnection>, std::string> open_input(const Port& port,
                                                                                 const std::string& client,
                                                                                 InputCallback callback,
                                                                                 void* data) = 0;
  virtual Listing outputs() = 0;
  virtual std::expected<std::unique_ptr<MidiOutput>, std::string> open_output(const Port& port,
                                                                             const std::string& client) = 0;
  // Makes an output port of our own, named `name`, that other programs read from.
  virtual std::expected<std::unique_ptr<MidiOutput>, std::string> open_virtual_output(const std::string& name,
                                                                                     const std::string& client) = 0;
};

// The machine's ports through RtMidi; one for the process.
std::shared_ptr<PortLayer> system_ports();

}  // namespace native_engine::midi_ports
