/*
 * Records which pages claim MIDI and wakes a background thread when that record changes. A changed
 * claim goes through `rescan`, which sends an item on a channel whose sender `spawn_hub` stored
 * beforehand; the hub's loop waits on the other end. Callers and hub meet in `MidiAccess`, where
 * each field has its own lock, and a lock that cannot be taken reads as an empty or missing value.
 * Turning message bytes into text uses none of this state.
 */
#include "midi.hpp"

#include <cstdlib>
#include <string_view>

#include "log.hpp"
#include "threads.hpp"

namespace native_engine::midi {

// The hub thread. It waits for a wake-up or one second between passes; a pass has nothing to look
// at until the MIDI port layer is connected.
class Hub {
public:
  Hub(std::shared_ptr<MidiAccess> access, Receiver<bool> wake) : access_(std::move(access)), wake_(std::move(wake)) {}

  void run() {
    while (true) {
      pass();
      wake_.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
  }

  static void store_wake(MidiAccess& access, Sender<bool> sender) {
    if (auto wake = access.wake_.lock()) **wake = std::move(sender);
  }

private:
  void pass() {}

  std::shared_ptr<MidiAccess> access_;
  Receiver<bool> wake_;
};

void MidiAccess::claim(std::uint64_t page, bool on) {
  bool changed = false;
  {
    auto claimers = claimers_.lock();
    if (!claimers) return;
    // Claims are not counted: a second claim(7, true) finds the page in the set, changes nothing
    // and wakes nobody, and a single claim(7, false) ends it.
    changed = on ? (*claimers)->insert(page).second : (*claimers)->erase(page) > 0;
  }
  if (changed) rescan();
}

void MidiAccess::rescan() {
  // The sender is copied out so that the send happens after the lock is released.
  std::optional<Sender<bool>> sender;
  if (auto wake = wake_.lock()) sender = **wake;
  if (sender && *sender) sender->send(true);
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
  return claimers && !(*claimers)->empty();
}

std::vector<std::string> MidiAccess::busy() {
  auto busy = busy_.lock();
  return busy ? **busy : std::vector<std::string>{};
}

std::vector<std::string> MidiAccess::waiting() {
  auto waiting = waiting_.lock();
  return waiting ? **waiting : std::vector<std::string>{};
}

std::vector<std::string> MidiAccess::describe(std::span<const std::string> connected) {
  std::vector<std::string> lines(connected.begin(), connected.end());
  for (const auto& name : waiting()) lines.push_back(name + " (free for other apps)");
  for (const auto& name : busy()) lines.push_back(name + " (in use by another app)");
  return lines;
}

void spawn_hub(std::shared_ptr<Guarded<audio::AudioState>>, std::shared_ptr<Guarded<std::vector<MonitorQueue>>>,
               std::shared_ptr<Guarded<std::vector<std::string>>>, std::shared_ptr<MidiAccess> access,
               std::shared_ptr<std::atomic<std::uint64_t>>) {
  auto [sender, receiver] = make_channel<bool>();
  // Must come before the thread starts and before `access` is moved into the hub; an early claim
  // then already finds a sender.
  Hub::store_wake(*access, std::move(sender));
  auto hub = std::make_shared<Hub>(std::move(access), std::move(receiver));
  threads::spawn_or_end("midi-hub", "midi", "the MIDI hub thread starts", [hub] { hub->run(); });
}

bool log_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ORVALUNE_ENGINE_LOG_MIDI");
    return value && *value && std::string_view(value) != "0";
  }();
  return enabled;
}

std::string describe(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte : bytes) {
    if (!text.empty()) text += ' ';
    // High half first: the bytes 0x90 0x3C become "90 3C".
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace native_engine::midi
