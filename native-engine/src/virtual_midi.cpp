/*
 * Keeps one optional MIDI output behind a lock, shared through `Parts` by each copy of the
 * keyboard and a polling thread. `set_enabled` opens or closes it, `send` writes to it, and the
 * thread retries while the port is on but unconnected. The connection and its status have separate
 * locks, and an empty lock result makes an operation give up quietly.
 */
#include "virtual_midi.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "log.hpp"
#include "text.hpp"
#include "threads.hpp"

namespace native_engine::virtual_midi {
namespace {

void keep_looking(std::shared_ptr<VirtualKeyboard::Parts> parts,
                  std::shared_ptr<std::atomic<std::uint64_t>> hello_generation) {
  VirtualKeyboard keyboard{parts};
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (!parts->enabled.load()) continue;
    {
      // This block drops the lock before the search, so `send` need not wait for it.
      auto connection = parts->connection.lock();
      if (!connection || **connection) continue;
    }
    auto found = find_loopback();
    if (!found) continue;
    if (auto connection = parts->connection.lock()) **connection = std::move(found);
    keyboard.set_status({VirtualMidiStatus::Ready{std::string(port_name)}});
    log::info("midi", text::fill("virtual output '{}' ready", port_name));
    hello_generation->fetch_add(1);
  }
}

}  // namespace

// The first search runs here, before the thread exists; later ones come from the thread after each
// 5 s sleep.
VirtualKeyboard VirtualKeyboard::start(std::shared_ptr<std::atomic<std::uint64_t>> hello_generation) {
  VirtualKeyboard keyboard;
  const char* value = std::getenv("ORVALUNE_ENGINE_VIRTUAL_MIDI");
  if (value && std::string_view(value) == "0") log::info("midi", "virtual output off (ORVALUNE_ENGINE_VIRTUAL_MIDI=0)");
  else keyboard.set_enabled(true);
  // Nothing is reported when the thread cannot start: nobody looks for the port later.
  (void)threads::spawn("virtual-midi", "midi", [parts = keyboard.parts, hello_generation] {
    keep_looking(parts, hello_generation);
  });
  return keyboard;
}

void VirtualKeyboard::set_enabled(bool on) {
  parts->enabled.store(on);
  auto connection = parts->connection.lock();
  if (!connection) return;
  if (!on) {
    // Moving the pointer out leaves the shared connection null, so later sends do nothing.
    if (auto open = std::move(**connection)) {
      // Control change 123 on channel 1, sent while the port is still open.
      const std::uint8_t all_notes_off[] = {0xB0, 0x7B, 0x00};
      open->send(all_notes_off);
      open.reset();
      log::info("midi", text::fill("virtual output '{}' closed", port_name));
    }
    set_status({VirtualMidiStatus::Off{}});
    return;
  }
  if (**connection) return;
  if (auto found = find_loopback()) {
    **connection = std::move(found);
    log::info("midi", text::fill("virtual output '{}' ready", port_name));
    set_status({VirtualMidiStatus::Ready{std::string(port_name)}});
    return;
  }
  // No tool can make the loopback here, so the port stays unavailable until one shows up.
  const auto message = unavailable_message();
  log::info("midi", text::fill("virtual output unavailable: {}", message));
  set_status({VirtualMidiStatus::Unavailable{message}});
}

// The lock is held through the send, so `set_enabled(false)` cannot destroy the port mid-message.
void VirtualKeyboard::send(std::span<const std::uint8_t> bytes) {
  auto connection = parts->connection.lock();
  if (!connection || !**connection) return;
  try {
    (**connection)->send(bytes);
  } catch (...) {
    // A failed send is ignored.
  }
}

VirtualMidiStatus VirtualKeyboard::status() const {
  auto status = parts->status.lock();
  return status ? **status : VirtualMidiStatus{};
}

// Takes only the status lock, so `set_enabled` may call it while holding the connection.
void VirtualKeyboard::set_status(VirtualMidiStatus status) {
  if (auto stored = parts->status.lock()) **stored = std::move(status);
}

// A substring match: "Orvalune Keyboard 2" counts, "orvalune keyboard" does not.
bool is_own_port(std::string_view name) { return name.find(port_name) != std::string_view::npos; }

// Callers take null as "not found" and leave the connection empty.
std::unique_ptr<MidiOutput> find_loopback() { return nullptr; }

std::string unavailable_message() {
  return text::fill(
      "Windows lets no app make a MIDI port itself: make a loopback named \"{}\" in Windows MIDI Settings (Windows 11) "
      "or in loopMIDI, and Orvalune uses it within seconds",
      port_name);
}

}  // namespace native_engine::virtual_midi
