// virtual_midi: the virtual MIDI keyboard port "Orvalune Keyboard", through which the notes a page
// plays reach other programs. `VirtualKeyboard` holds the port's connection, its status (shown in
// `hello` as "virtualMidi") and whether it is switched on; the thread "virtual-midi" looks for the
// port every 5 s while it is on and not connected.
//
// Threads: `start` on the engine's start-up thread; `send`, `set_enabled` and `status` on server
// tasks and the desktop shell; the looking thread. Lock order: connection, then status.
//
// Until the MIDI port layer is connected no port is ever found, so switching on ends unavailable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "guarded.hpp"

namespace native_engine::virtual_midi {

inline constexpr std::string_view port_name = "Orvalune Keyboard";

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

// An open MIDI output connection.
class MidiOutput {
public:
  virtual ~MidiOutput() = default;
  // Sends one message; failures are the caller's to ignore.
  virtual void send(std::span<const std::uint8_t> bytes) = 0;
};

class VirtualKeyboard {
public:
  // Builds the keyboard and, unless "ORVALUNE_ENGINE_VIRTUAL_MIDI" is "0", switches the port on
  // before returning (which may take seconds); starts "virtual-midi" in either case.
  static VirtualKeyboard start(std::shared_ptr<std::atomic<std::uint64_t>> hello_generation);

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
  };
  std::shared_ptr<Parts> parts = std::make_shared<Parts>();
};

// The engine's own port: the name contains "Orvalune Keyboard" (case-sensitive).
bool is_own_port(std::string_view name);

// The first MIDI output whose name contains the port name, opened; none when there is none.
std::unique_ptr<MidiOutput> find_loopback();

// The status text when the port can be neither found nor made.
std::string unavailable_message();

}  // namespace native_engine::virtual_midi
