/*
 * Keeps one MIDI output open for outgoing notes and goes on trying to open it while there is none.
 * Both switching on and the periodic look search the layer's outputs first and then turn to the
 * maker, the look only if the maker allows it. The connection lands in `parts`, which copies of a
 * keyboard share, and `send` writes through it under the connection lock. `enabled` is stored
 * before that lock is taken, so a look already under way can notice a switch-off before it stores
 * its port.
 */
#include "midi/virtual_midi.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::virtual_midi {
namespace {

constexpr int tool_looks = 10;
constexpr auto tool_look_pause = std::chrono::milliseconds(300);
constexpr auto looking_period = std::chrono::seconds(5);

void log_ready() { log::info("midi", text::fill("virtual output '{}' ready", port_name)); }

// Never returns. The keyboard is taken by value, so the shared `parts` stay alive as long as this
// thread runs.
void keep_looking(VirtualKeyboard keyboard, std::shared_ptr<std::atomic<std::uint64_t>> hello_generation) {
  while (true) {
    std::this_thread::sleep_for(looking_period);
    keyboard.look_once(*hello_generation);
  }
}

}  // namespace

std::unique_ptr<MidiOutput> LayerMaker::make(midi_ports::PortLayer& ports) {
  auto made = ports.open_virtual_output(std::string(port_name), std::string(unique_identifier));
  // The layer's error text is dropped here, so a look that fails every 5 s logs nothing.
  return made ? std::move(*made) : nullptr;
}

ToolMaker::ToolMaker(std::shared_ptr<ToolRunner> runner, Pause pause)
    : runner_(std::move(runner)), pause_(std::move(pause)) {
  if (!pause_) pause_ = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

// Blocks for the tool's run and then for up to 10 pauses of 300 ms, 3 s in all, before giving up.
std::unique_ptr<MidiOutput> ToolMaker::make(midi_ports::PortLayer& ports) {
  const std::vector<std::string> arguments{"basic-loopback",   "create", "--name", std::string(port_name),
                                           "--unique-identifier", std::string(unique_identifier),
                                           "--save-to-config"};
  const auto run = runner_->run(arguments);
  if (!run) return nullptr;
  if (run->exit_code != 0) {
    const auto error_output = text::repair_utf8(run->error_output);
    log::info("midi", text::fill("the midi tool made no loopback: {}", text::trim(error_output)));
    return nullptr;
  }
  log::info("midi", text::fill("made the Windows MIDI Services loopback '{}'", port_name));
  // A zero exit code does not mean the port is listed yet, so the pause comes before each look. A
  // port that is listed but does not open also counts as a miss and is tried again.
  for (int look = 0; look < tool_looks; ++look) {
    pause_(tool_look_pause);
    if (auto found = find_loopback(ports)) return std::move(*found);
  }
  return nullptr;
}

VirtualKeyboard VirtualKeyboard::start(std::shared_ptr<std::atomic<std::uint64_t>> hello_generation) {
  return start(std::move(hello_generation), midi_ports::system_ports(), std::make_shared<LayerMaker>());
}

VirtualKeyboard VirtualKeyboard::start(std::shared_ptr<std::atomic<std::uint64_t>> hello_generation,
                                       std::shared_ptr<midi_ports::PortLayer> ports,
                                       std::shared_ptr<PortMaker> maker) {
  VirtualKeyboard keyboard;
  keyboard.parts->ports = std::move(ports);
  keyboard.parts->maker = std::move(maker);
  const char* value = std::getenv("ORVALUNE_ENGINE_VIRTUAL_MIDI");
  // Only the exact text "0" keeps the port off; an empty value or "false" still switches it on.
  if (value && std::string_view(value) == "0") log::info("midi", "virtual output off (ORVALUNE_ENGINE_VIRTUAL_MIDI=0)");
  else keyboard.set_enabled(true);
  // Nothing is reported when the thread cannot start: nobody looks for the port later.
  (void)threads::spawn("virtual-midi", "midi",
                       [keyboard, hello_generation] { keep_looking(keyboard, hello_generation); });
  return keyboard;
}

// The connection lock is taken twice, to check and later to store, and is free in between, so a
// slow search or make does not hold up `send`.
void VirtualKeyboard::look_once(std::atomic<std::uint64_t>& hello_generation) {
  if (!parts->enabled.load()) return;
  {
    auto connection = parts->connection.lock();
    if (!connection || **connection) return;
  }
  auto found = find_loopback(*parts->ports);
  std::unique_ptr<MidiOutput> output = found ? std::move(*found) : nullptr;
  if (!output && parts->maker->makes_while_looking()) output = parts->maker->make(*parts->ports);
  if (!output) return;
  {
    // Declared before the lock, so it is destroyed after the lock is released.
    std::unique_ptr<MidiOutput> replaced;  // one another caller stored meanwhile, closed outside the lock
    auto connection = parts->connection.lock();
    // Switched off while this look made its port: the port goes again, the status stays `Off`.
    if (!connection || !parts->enabled.load()) return;
    replaced = std::move(**connection);
    **connection = std::move(output);
  }
  set_status({VirtualMidiStatus::Ready{std::string(port_name)}});
  log_ready();
  // Counted after the status is set, so that a reader who reacts to the new count finds the port
  // already `Ready`.
  hello_generation.fetch_add(1);
}

void VirtualKeyboard::set_enabled(bool on) {
  parts->enabled.store(on);
  // Held through the whole switch, the tool and its looks included.
  auto connection = parts->connection.lock();
  if (!connection) return;
  if (!on) {
    if (auto open = std::move(**connection)) {
      // Control change (0xB0, channel 1) with controller 123 (0x7B) and value 0. It has to go out
      // before the port closes, or a receiver could keep held notes sounding.
      const std::uint8_t all_notes_off[] = {0xB0, 0x7B, 0x00};
      try {
        open->send(all_notes_off);
      } catch (...) {
        // A failed send is ignored.
      }
      open.reset();
      log::info("midi", text::fill("virtual output '{}' closed", port_name));
    }
    set_status({VirtualMidiStatus::Off{}});
    return;
  }
  // Switching on twice keeps the open connection and leaves the status as it is.
  if (**connection) return;
  auto found = find_loopback(*parts->ports);
  // Searching first reuses a port that already exists instead of making a second one of the same
  // name.
  std::unique_ptr<MidiOutput> output = found ? std::move(*found) : parts->maker->make(*parts->ports);
  if (output) {
    **connection = std::move(output);
    log_ready();
    set_status({VirtualMidiStatus::Ready{std::string(port_name)}});
    return;
  }
  const auto message = unavailable_message();
  log::info("midi", text::fill("virtual output unavailable: {}", message));
  // `enabled` stays true here, so later looks keep trying and can still turn this into `Ready`.
  set_status({VirtualMidiStatus::Unavailable{message}});
}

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

void VirtualKeyboard::set_status(VirtualMidiStatus status) {
  if (auto stored = parts->status.lock()) **stored = std::move(status);
}

// A substring test, so text added around the name does no harm: "Orvalune Keyboard 128:0" passes,
// "orvalune keyboard" does not.
bool is_own_port(std::string_view name) { return name.find(port_name) != std::string_view::npos; }

std::expected<std::unique_ptr<MidiOutput>, std::string> find_loopback(midi_ports::PortLayer& ports) {
  const auto names = ports.outputs().value_or(midi_ports::Listing::value_type{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An unreadable name is skipped but still takes its place, so `i` remains the index the layer
    // gave the port.
    const std::string name = names[i].value_or(std::string{});
    if (!is_own_port(name)) continue;
    // The first match decides: if it fails to open, its error is returned and later matches are
    // not tried.
    return ports.open_output({i, name}, std::string(unique_identifier));
  }
  return std::unexpected(text::fill("no MIDI output is named \"{}\"", port_name));
}

std::expected<std::unique_ptr<MidiOutput>, std::string> find_loopback() {
  return find_loopback(*midi_ports::system_ports());
}

std::string unavailable_message() {
#ifdef _WIN32
  return text::fill(
      "Windows lets no app make a MIDI port itself: make a loopback named \"{}\" in Windows MIDI Settings (Windows 11) "
      "or in loopMIDI, and Orvalune uses it within seconds",
      port_name);
#else
  // Here the port layer makes the port itself, on the ALSA sequencer or a JACK server.
  return text::fill(
      "This system has no ALSA sequencer and no JACK server to make the port \"{}\" on: load the snd-seq module or "
      "start a JACK server, and Orvalune makes it within seconds",
      port_name);
#endif
}

}  // namespace native_engine::virtual_midi
