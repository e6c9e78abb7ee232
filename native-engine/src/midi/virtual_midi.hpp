// virtual_midi: the virtual MIDI keyboard port "Orvalune Keyboard", through which the notes a page
// plays reach other programs. `VirtualKeyboard` holds the port's connection, its status (shown in
// `hello` as "virtualMidi") and whether it is switched on; the thread "virtual-midi" looks for the
// port every 5 s while it is on and not connected.
//
// Threads: `start` on the engine's start-up thread; `send`, `set_enabled` and `status` on server
// tasks and the desktop shell; the looking thread. Connection, then status, as the engine's lock
// table says (server.hpp, at `Shared`).
//
// Switching on first looks for an output of that name. When there is none, a `PortMaker` makes
// the port: here the MIDI port layer opens a virtual output of that name itself; `ToolMaker` is
// the flow through a system tool that makes a loopback port and the ten looks that follow it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "midi/midi_ports.hpp"

namespace native_engine::virtual_midi {

inline constexpr std::string_view port_name = "Orvalune Keyboard";
// Given to the tool and used as the connection name of the output.
inline constexpr std::string_view unique_identifier = "orvalune-keyboard";

struct VirtualMidiStatus {
  struct Ready {
    std::string name;
    bool operator==(const Ready&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
  };
  std::variant<Ready, Off, Unavailable> kind = Off{};
  bool operator==(const VirtualMidiStatus&) const = default;
};

using MidiOutput = midi_ports::MidiOutput;

// Makes the port when no output of its name exists: a connection to it, or none (the port stays
// unavailable). Prints its own lines.
class PortMaker {
public:
  virtual ~PortMaker() = default;
  virtual std::unique_ptr<MidiOutput> make(midi_ports::PortLayer& ports) = 0;
  // Whether the 5 s look may make the port too, not only find it: true for a maker that is quick
  // and prints nothing when it cannot (a tool run every 5 s would be neither).
  virtual bool makes_while_looking() const { return false; }
};

// The MIDI port layer opens a virtual output named "Orvalune Keyboard" itself. The looks make it
// too, so the port appears once a JACK server or the ALSA sequencer is there.
class LayerMaker final : public PortMaker {
public:
  std::unique_ptr<MidiOutput> make(midi_ports::PortLayer& ports) override;
  bool makes_while_looking() const override { return true; }
};

// How a run of the system's MIDI tool ended: its exit code and its standard error.
struct ToolRun {
  int exit_code = 0;
  std::string error_output;
};

// Runs the tool with its arguments and waits for it; none when it cannot be started.
class ToolRunner {
public:
  virtual ~ToolRunner() = default;
  virtual std::optional<ToolRun> run(const std::vector<std::string>& arguments) = 0;
};

// The tool makes a loopback port; then up to ten looks, 300 ms apart, find it.
class ToolMaker final : public PortMaker {
public:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  explicit ToolMaker(std::shared_ptr<ToolRunner> runner, Pause pause = {});
  std::unique_ptr<MidiOutput> make(midi_ports::PortLayer& ports) override;

private:
  std::shared_ptr<ToolRunner> runner_;
  Pause pause_;
};

class VirtualKeyboard {
public:
  // Builds the keyboard and, unless "ORVALUNE_ENGINE_VIRTUAL_MIDI" is "0", switches the port on
  // before returning (which may take seconds); starts "virtual-midi" in either case.
  static VirtualKeyboard start(std::shared_ptr<std::atomic<std::uint64_t>> hello_generation);
  // The same over the given ports and maker.
  static VirtualKeyboard start(std::shared_ptr<std::atomic<std::uint64_t>> hello_generation,
                               std::shared_ptr<midi_ports::PortLayer> ports, std::shared_ptr<PortMaker> maker);
  // One turn of the "virtual-midi" thread after its pause: while switched on and not connected,
  // looks for the port (or makes it, when the maker may); when found, connects, sets `Ready` and
  // moves the counter.
  void look_once(std::atomic<std::uint64_t>& hello_generation);

  // Switches the port on (finding or making it) or off (all notes off first). Blocks while it works.
  void set_enabled(bool on);
  // Sends one message through the port when it is connected; otherwise, or on failure, nothing.
  void send(std::span<const std::uint8_t> bytes);
  // A copy of the status; `Off` when its lock is marked broken.
  VirtualMidiStatus status() const;
  void set_status(VirtualMidiStatus status);

  struct Parts {
    Guarded<std::unique_ptr<MidiOutput>> connection;
    Guarded<VirtualMidiStatus> status;
    std::atomic<bool> enabled{false};
    std::shared_ptr<midi_ports::PortLayer> ports = midi_ports::system_ports();
    std::shared_ptr<PortMaker> maker = std::make_shared<LayerMaker>();
  };
  std::shared_ptr<Parts> parts = std::make_shared<Parts>();
};

// The engine's own port: the name contains "Orvalune Keyboard" (case-sensitive).
bool is_own_port(std::string_view name);

// The first MIDI output whose name contains the port name, opened; an error text (shown nowhere)
// when there is none or it does not open.
std::expected<std::unique_ptr<MidiOutput>, std::string> find_loopback(midi_ports::PortLayer& ports);
std::expected<std::unique_ptr<MidiOutput>, std::string> find_loopback();

// The status text when the port can be neither found nor made.
std::string unavailable_message();

}  // namespace native_engine::virtual_midi
