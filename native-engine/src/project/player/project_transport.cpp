// Transport and live changes of a built player.
#include <algorithm>
#include <bitset>

#include "project/player/project_player.hpp"

namespace native_engine::project {
namespace {

// Pitches above 127 are passed to instruments but never counted as held.
using Held = std::bitset<128>;

// The number of events before t: the first event at t fires with the next rendered block.
std::size_t cursor_at(const std::vector<NoteEvent>& events, double t) noexcept {
  const auto found = std::partition_point(events.begin(), events.end(),
                                          [t](const NoteEvent& event) { return event.time < t; });
  return static_cast<std::size_t>(found - events.begin());
}

// The pitches sounding after the first `count` events.
Held held_after(const std::vector<NoteEvent>& events, std::size_t count) noexcept {
  Held held;
  for (std::size_t i = 0; i < count; ++i) {
    const NoteEvent& event = events[i];
    if (event.pitch >= held.size()) continue;
    held.set(event.pitch, event.velocity > 0);
  }
  return held;
}

std::uint8_t last_velocity(const std::vector<NoteEvent>& events, std::size_t cursor,
                           std::uint8_t pitch) noexcept {
  for (std::size_t i = cursor; i-- > 0;)
    if (events[i].pitch == pitch && events[i].velocity > 0) return events[i].velocity;
  return 100;
}

Strip* strip_of(ProjectPlayer& player, effects::InsertTarget target) noexcept {
  using Chain = effects::InsertTarget::Chain;
  switch (target.chain) {
    case Chain::lane:
      return target.index < player.lanes.size() ? &player.lanes[target.index].strip : nullptr;
    case Chain::bus:
      return target.index < player.buses.size() ? &player.buses[target.index].strip : nullptr;
    case Chain::master:
      return &player.master;
  }
  return nullptr;
}

}  // namespace

void ProjectPlayer::start(double t) noexcept {
  for (LanePlay& lane : lanes) {
    if (!lane.instrument) continue;
    lane.instrument->all_notes_off();
    lane.cursor = cursor_at(lane.events, t);
    const Held held = held_after(lane.events, lane.cursor);
    for (std::size_t pitch = 0; pitch < held.size(); ++pitch) {
      if (!held.test(pitch)) continue;
      const auto p = static_cast<std::uint8_t>(pitch);
      lane.instrument->note_rt(p, last_velocity(lane.events, lane.cursor, p));
    }
  }
}

void ProjectPlayer::stop() noexcept {
  for (LanePlay& lane : lanes)
    if (lane.instrument) lane.instrument->all_notes_off();
}

NoteSwap ProjectPlayer::replace_notes(std::size_t index, std::vector<NoteEvent> events, double t) noexcept {
  if (index >= lanes.size()) return NoteSwap{std::move(events), false};
  LanePlay& lane = lanes[index];
  std::swap(lane.events, events);  // `events` now holds the previous list
  if (lane.instrument) {
    const Held before = held_after(events, cursor_at(events, t));
    const Held after = held_after(lane.events, cursor_at(lane.events, t));
    const Held ended = before & ~after;
    for (std::size_t pitch = 0; pitch < ended.size(); ++pitch)
      if (ended.test(pitch)) lane.instrument->note_rt(static_cast<std::uint8_t>(pitch), 0);
  }
  lane.cursor = cursor_at(lane.events, t);
  return NoteSwap{std::move(events), true};
}

void ProjectPlayer::set_insert(effects::InsertTarget target, std::size_t insert,
                               const effects::InsertSettings& settings) noexcept {
  Strip* strip = strip_of(*this, target);
  if (strip == nullptr || insert >= strip->inserts.size()) return;
  strip->inserts[insert].set(settings);
}

void ProjectPlayer::set_live_lane(std::optional<std::size_t> lane) noexcept {
  live_lane = lane && *lane < lanes.size() ? lane : std::nullopt;
}

void ProjectPlayer::set_monitor_lane(std::optional<std::size_t> lane) noexcept {
  monitor_lane = lane && *lane < lanes.size() ? lane : std::nullopt;
}

bool ProjectPlayer::live_note(std::uint8_t pitch, std::uint8_t velocity) noexcept {
  if (!live_lane || *live_lane >= lanes.size()) return false;
  std::optional<Instrument>& instrument = lanes[*live_lane].instrument;
  plugins::AudioPlugin* plugin = instrument ? instrument->audio_plugin() : nullptr;
  if (plugin == nullptr) return false;
  plugin->note_rt(pitch, velocity);
  return true;
}

void ProjectPlayer::live_notes_off() noexcept {
  if (!live_lane || *live_lane >= lanes.size()) return;
  std::optional<Instrument>& instrument = lanes[*live_lane].instrument;
  if (plugins::AudioPlugin* plugin = instrument ? instrument->audio_plugin() : nullptr) plugin->all_notes_off_rt();
}

void ProjectPlayer::set_lane_mix(std::size_t lane, float gain, float pan, bool mute, bool solo) noexcept {
  if (lane >= lanes.size()) return;
  LanePlay& target = lanes[lane];
  target.gain = gain;
  target.pan = pan;
  target.mute = mute;
  target.solo = solo;
}

void ProjectPlayer::set_send(std::size_t lane, std::size_t bus, float level) noexcept {
  if (lane >= lanes.size() || bus >= lanes[lane].send_levels.size()) return;
  lanes[lane].send_levels[bus] = level > 0.0f ? level : 0.0f;
}

void ProjectPlayer::set_bus_return(std::size_t bus, float level) noexcept {
  if (bus >= buses.size()) return;
  buses[bus].return_level = level > 0.0f ? level : 0.0f;
}

}  // namespace native_engine::project
