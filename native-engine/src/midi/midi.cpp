/*
 * Holds MIDI inputs open according to who needs them and carries their messages to the audio side
 * and the pages. Each pass of the hub thread lists the ports, closes the vanished ones, tests
 * unknown ones for sharing, opens or releases the rest, and publishes the outcome if it differs
 * from the last. Messages take another path: the port layer calls `on_input`, which pushes into
 * two rings whose reading ends `open` has handed to the audio state and the monitor list. Pages
 * influence the hub through `MidiAccess`, whose claims wake it early. The text functions at the
 * end share none of this state.
 */
#include "midi/midi.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "audio/audio.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "midi/virtual_midi.hpp"

namespace native_engine::midi {
namespace {

constexpr std::size_t render_ring_size = 1024;
constexpr std::size_t pages_ring_size = 256;

// Callback for the sharing test, which only asks whether a port opens. It is registered with a
// null data pointer, so it must not use that argument.
void discard(std::span<const std::uint8_t>, void*) noexcept {}

// A list under a broken lock reads as empty.
std::vector<std::string> copy_of(Guarded<std::vector<std::string>>& list) {
  auto access = list.lock();
  return access ? **access : std::vector<std::string>{};
}

// Under a broken lock the new value is dropped and the old list stays.
void replace(Guarded<std::vector<std::string>>& list, std::vector<std::string> value) {
  if (auto access = list.lock()) **access = std::move(value);
}

}  // namespace

// An open input: the layer's connection and the writing ends it feeds. The connection is declared
// last so that it goes first: the callback has stopped before its rings go.
struct Hub::Open {
  // The callback holds the plain address of this object, so it must stay in place for as long as
  // the connection exists.
  std::unique_ptr<InputRings> rings;
  std::unique_ptr<midi_ports::InputConnection> connection;
};

Hub::Hub(std::shared_ptr<midi_ports::PortLayer> ports, std::shared_ptr<Guarded<audio::AudioState>> audio,
         std::shared_ptr<Guarded<std::vector<MonitorQueue>>> monitors,
         std::shared_ptr<Guarded<std::vector<std::string>>> inputs, std::shared_ptr<MidiAccess> access,
         std::shared_ptr<std::atomic<std::uint64_t>> hello_generation)
    : ports_(std::move(ports)), audio_(std::move(audio)), monitors_(std::move(monitors)), inputs_(std::move(inputs)),
      access_(std::move(access)), hello_generation_(std::move(hello_generation)) {}

// Defined here because destroying `open_inputs_` needs the complete `Open`, which the header only
// declares.
Hub::~Hub() = default;

void Hub::store_wake(MidiAccess& access, Sender<bool> sender) {
  // If the lock is broken no sender is stored, and the hub then runs on its one-second time-out
  // alone.
  if (auto wake = access.wake_.lock()) **wake = std::move(sender);
}

void Hub::run(Receiver<bool> wake) {
  while (true) {
    pass();
    // An item, the time-out and a closed channel all start the next pass.
    (void)wake.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
}

void Hub::close(const std::string& name) {
  auto found = open_inputs_.find(name);
  if (found == open_inputs_.end()) return;
  found->second->connection.reset();  // the producer goes before its queues
  // `name` is still compared below, after this erase, so a caller must not pass a reference to the
  // map's own key.
  open_inputs_.erase(found);
  // One lock at a time: the audio state's, then the monitor list's.
  if (auto audio = audio_->lock())
    std::erase_if((*audio)->midi_inputs, [&](const MidiInputQueue& queue) { return queue.name == name; });
  if (auto monitors = monitors_->lock())
    std::erase_if(**monitors, [&](const MonitorQueue& queue) { return queue.name == name; });
}

bool Hub::open(const midi_ports::Port& port) {
  auto [render_in, render_out] = make_ring<MidiEvent>(render_ring_size);
  auto [pages_in, pages_out] = make_ring<MonitorEvent>(pages_ring_size);
  auto open = std::make_unique<Open>();
  open->rings = std::make_unique<InputRings>(InputRings{std::move(render_in), std::move(pages_in)});
  // The rings are made first because messages may arrive as soon as the port is open. Those that
  // come before the queues are listed below wait in the rings.
  auto connection = ports_->open_input(port, "orvalune-in", &on_input, open->rings.get());
  if (!connection) {
    // Only the first failure in a row is logged, since a busy input is tried again on later
    // passes. A successful open clears the name, so a later failure is reported anew.
    if (failed_inputs_.insert(port.name).second)
      log::failure("midi", text::fill("could not open {} (another app may hold it): {}", port.name, connection.error()));
    return false;
  }
  open->connection = std::move(*connection);
  if (auto audio = audio_->lock()) (*audio)->midi_inputs.push_back(MidiInputQueue{port.name, std::move(render_out)});
  if (auto monitors = monitors_->lock()) (*monitors)->push_back(MonitorQueue{port.name, std::move(pages_out)});
  open_inputs_[port.name] = std::move(open);
  failed_inputs_.erase(port.name);
  log::info("midi", port.name + " connected");
  return true;
}

void Hub::pass() {
  // A listing that failed (a busy server refusing a client, say) says nothing about the inputs:
  // what is held stays held until a listing shows it gone.
  auto names = ports_->inputs();
  if (!names) return;
  std::vector<midi_ports::Port> listed;
  // The index kept is the place in the full listing, with unreadable names and the engine's own
  // ports counted: if places 0 and 1 are skipped, the next port is stored with index 2. The port
  // layer looks there first when opening.
  for (std::size_t i = 0; i < names->size(); ++i) {
    auto& name = (*names)[i];
    if (!name || virtual_midi::is_own_port(*name)) continue;
    listed.push_back({i, std::move(*name)});
  }
  auto names_open = [&] {
    std::vector<std::string> names;
    for (const auto& [name, open] : open_inputs_) names.push_back(name);  // the map keeps byte order
    return names;
  };
  const auto before = names_open();
  const bool wanted = access_->wanted();
  std::vector<std::string> busy, waiting;

  // Collected first and closed afterwards, because `close` erases from the map this loop walks.
  std::vector<std::string> gone;
  for (const auto& [name, open] : open_inputs_)
    if (std::ranges::none_of(listed, [&](const midi_ports::Port& port) { return port.name == name; }))
      gone.push_back(name);
  for (const auto& name : gone) {
    close(name);
    log::info("midi", name + " disconnected");
  }

  for (const auto& port : listed) {
    const bool is_open = open_inputs_.contains(port.name);
    auto result = access_->shares(port.name);
    // An empty result means that no test has succeeded yet. It is not stored, so the input is
    // tested again on the next pass.
    if (!result && !is_open) {
      // Never tested while held: the engine's own connection would make the test fail.
      result = opens_twice(*ports_, port);
      if (result) {
        bool stored = false;
        if (auto shares = access_->shares_.lock()) stored = (*shares)->emplace(port.name, *result).second;
        if (stored)
          log::info("midi", text::fill("{} {}", port.name,
                                       *result ? "shares with other apps"
                                               : "opens for one app at a time: held only while a page uses MIDI"));
      }
    }
    // An untested input counts as exclusive: without a claim it is not held.
    const bool held = wanted || result.value_or(false);
    if (is_open) {
      if (held) continue;
      close(port.name);
      log::info("midi", port.name + " left to other apps");
      continue;
    }
    if (!held) {
      (result ? waiting : busy).push_back(port.name);
      continue;
    }
    if (!open(port)) busy.push_back(port.name);
  }

  auto after = names_open();
  // The lists are compared in order, so a mere change in listing order also counts as a change.
  if (after == before && busy == access_->busy() && waiting == access_->waiting()) return;
  replace(*inputs_, std::move(after));
  replace(access_->busy_, std::move(busy));
  replace(access_->waiting_, std::move(waiting));
  // Raised after the three lists are replaced, so whoever sees the new number finds the new lists.
  hello_generation_->fetch_add(1);
}

std::optional<bool> opens_twice(midi_ports::PortLayer& ports, const midi_ports::Port& port) {
  // This connection must stay open during the second attempt; otherwise an exclusive port would
  // open both times and pass as shared.
  auto first = ports.open_input(port, "orvalune-in", &discard, nullptr);
  if (!first) return std::nullopt;
  auto second = ports.open_input(port, "orvalune-in", &discard, nullptr);
  const bool shares = second.has_value();
  if (second) second->reset();
  first->reset();
  return shares;
}

// Runs on the port layer's callback thread. `rings_pointer` must be the `InputRings` given at
// opening, still alive; `Hub::close` ensures this by ending the connection first.
void on_input(std::span<const std::uint8_t> bytes, void* rings_pointer) noexcept {
  MidiEvent event;
  event.arrival = std::chrono::steady_clock::now();
  // Longer messages are cut: of five bytes the first three are kept and `len` is 3.
  event.len = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
  std::copy_n(bytes.begin(), event.len, event.bytes.begin());
  auto& rings = *static_cast<InputRings*>(rings_pointer);
  MidiEvent copy = event;
  (void)rings.render.try_push(std::move(copy));
  (void)rings.pages.try_push(std::move(event));
}

void MidiAccess::claim(std::uint64_t page, bool on) {
  bool changed = false;
  {
    auto claimers = claimers_.lock();
    if (!claimers) return;
    // `insert` and `erase` tell whether the set really changed, so repeating a claim or releasing
    // one never made does not wake the hub.
    changed = on ? (*claimers)->insert(page).second : (*claimers)->erase(page) > 0;
  }
  // Called after the claimers' lock is released, so this lock is never held together with the
  // wake-up's.
  if (changed) rescan();
}

void MidiAccess::rescan() {
  // Copied out under the lock and used after it, so a send never holds up others who need the
  // field.
  std::optional<Sender<bool>> sender;
  if (auto wake = wake_.lock()) sender = **wake;
  if (sender && *sender) (void)sender->send(true);
}

std::optional<bool> MidiAccess::shares(const std::string& name) {
  auto shares = shares_.lock();
  if (!shares) return std::nullopt;
  auto found = (*shares)->find(name);
  if (found == (*shares)->end()) return std::nullopt;
  return found->second;
}

bool MidiAccess::wanted() {
  auto claimers = claimers_.lock();
  // A broken lock reads as no claim, which makes the hub release exclusive inputs.
  return claimers && !(*claimers)->empty();
}

std::vector<std::string> MidiAccess::busy() { return copy_of(busy_); }

std::vector<std::string> MidiAccess::waiting() { return copy_of(waiting_); }

std::vector<std::string> MidiAccess::describe(std::span<const std::string> connected) {
  std::vector<std::string> lines(connected.begin(), connected.end());
  for (const auto& name : waiting()) lines.push_back(name + " (free for other apps)");
  for (const auto& name : busy()) lines.push_back(name + " (in use by another app)");
  return lines;
}

void spawn_hub(std::shared_ptr<Guarded<audio::AudioState>> audio,
               std::shared_ptr<Guarded<std::vector<MonitorQueue>>> monitors,
               std::shared_ptr<Guarded<std::vector<std::string>>> inputs, std::shared_ptr<MidiAccess> access,
               std::shared_ptr<std::atomic<std::uint64_t>> hello_generation) {
  auto [sender, receiver] = make_channel<bool>();
  // `access` is moved into the hub below, so this must come first; it also lets claims made before
  // the thread runs queue a wake-up.
  Hub::store_wake(*access, std::move(sender));
  auto hub = std::make_shared<Hub>(midi_ports::system_ports(), std::move(audio), std::move(monitors),
                                   std::move(inputs), std::move(access), std::move(hello_generation));
  auto wake = std::make_shared<Receiver<bool>>(std::move(receiver));
  // The closure moves the receiver out, so it can be run only once.
  threads::spawn_or_end("midi-hub", "midi", "the MIDI hub thread starts",
                        [hub, wake] { hub->run(std::move(*wake)); });
}

bool log_switch(const char* value) {
  if (!value || !*value || std::string_view(value) == "0") return false;
  return text::is_valid_utf8(value);
}

bool log_enabled() {
  static const bool enabled = log_switch(std::getenv("ORVALUNE_ENGINE_LOG_MIDI"));
  return enabled;
}

std::string note_name(std::uint8_t note) {
  static constexpr const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // For 61 the remainder is 1 and the quotient 5, which gives "C#4". The arithmetic is done in
  // int, so notes below 12 reach octave -1 without wrapping.
  return text::fill("{}{}", names[note % 12], note / 12 - 1);
}

std::string describe(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const std::uint8_t status = bytes[0];
  // Missing data bytes read as 0, so a short message still gets a text.
  const unsigned d1 = bytes.size() > 1 ? bytes[1] : 0;
  const unsigned d2 = bytes.size() > 2 ? bytes[2] : 0;
  const auto name = [&] { return note_name(static_cast<std::uint8_t>(d1)); };
  // The low half of the status byte is the channel, which is left out of the text: 0x93 is treated
  // like 0x90.
  switch (status & 0xF0) {
    case 0x90:
      // By MIDI convention a note on with velocity 0 means note off, hence the fall-through.
      if (d2 != 0) return text::fill("note on {} ({}) vel {}", name(), d1, d2);
      [[fallthrough]];
    case 0x80:
      return text::fill("note off {} ({})", name(), d1);
    case 0xA0:
      return text::fill("poly pressure {} = {}", name(), d2);
    case 0xB0: {
      const char* controller = nullptr;
      switch (d1) {
        case 1: controller = "modulation"; break;
        case 7: controller = "volume"; break;
        case 10: controller = "pan"; break;
        case 11: controller = "expression"; break;
        case 64: controller = "sustain"; break;
        case 74: controller = "timbre"; break;
        case 120: controller = "all sound off"; break;
        case 123: controller = "all notes off"; break;
      }
      if (controller) return text::fill("cc {} = {} ({})", d1, d2, controller);
      return text::fill("cc {} = {}", d1, d2);
    }
    case 0xC0:
      return text::fill("program change {}", d1);
    case 0xD0:
      return text::fill("pressure {}", d1);
    case 0xE0: {
      // Two 7-bit halves, low one first, centred on 8192: bytes 0 and 64 give 0, 0 and 0 give
      // -8192, 127 and 127 give +8191. The cast comes before the subtraction because the unsigned
      // sum would wrap below the centre.
      const int bend = static_cast<int>(d2 * 128 + d1) - 8192;
      return text::fill("pitch bend {}{}", bend < 0 ? "-" : "+", bend < 0 ? -bend : bend);
    }
    default:
      break;
  }
  // Reached by system messages (0xF0 and up) and by a first byte below 0x80; 0xF8 alone becomes
  // "f8".
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace native_engine::midi
