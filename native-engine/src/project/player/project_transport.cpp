// Transport and live changes of a built player.
#include <algorithm>

#include "project/document/project_diff.hpp"
#include "project/player/project_player.hpp"

namespace native_engine::project {
namespace {

// Resolves a chain and index to the strip that holds the inserts. An index past the lanes or buses
// gives null, which callers must test; the master chain ignores the index.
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

// Puts every instrument in the state it would have at t. The stopping flag is cleared first, or
// the next render would go on fading the lanes and then stop them.
void ProjectPlayer::start(double t) noexcept {
  stopping_ = false;
  for (LanePlay& lane : lanes) {
    if (!lane.instrument) continue;
    lane.instrument->all_notes_off();
    lane.cursor = lane.notes.cursor_at(t);
    // Notes that began before t and are still held there lie behind the cursor, so rendering from
    // the cursor would miss them; they are struck here with their own velocity.
    const HeldNotes held = lane.notes.held_after(lane.cursor);
    for (std::size_t pitch = 0; pitch < held.held.size(); ++pitch)
      if (held.held.test(pitch)) lane.instrument->note_rt(static_cast<std::uint8_t>(pitch), held.velocity[pitch]);
  }
}

void ProjectPlayer::stop() noexcept {
  for (LanePlay& lane : lanes)
    if (lane.instrument) lane.instrument->all_notes_off();
}

// Only raises the flag: render then glides the lane gains to 0 and calls stop() once every lane is
// at or below 1e-5.
void ProjectPlayer::stop_rt() noexcept { stopping_ = true; }

// The flag keeps the fade going, because render_master_rt sets the volume target again in every
// sub-block. The coefficient is worked out from the lane gain time, so this volume falls at the
// pace of a lane's gain.
void ProjectPlayer::fade_out_rt(std::uint32_t rate) noexcept {
  fading_ = true;
  volume.target = 0.0f;
  volume.coefficient = Smoother::coefficient_for(lane_gain_seconds, rate);
}

// Swaps the lists, so the previous one goes back to the caller instead of being freed here. A bad
// index hands the given list back with false.
NoteSwap ProjectPlayer::replace_notes(std::size_t index, NoteList notes, double t) noexcept {
  if (index >= lanes.size()) return NoteSwap{std::move(notes), false};
  LanePlay& lane = lanes[index];
  std::swap(lane.notes, notes);  // `notes` now holds the previous list
  lane.cursor = lane.notes.cursor_at(t);
  if (lane.instrument) {
    const auto before = notes.held_after(notes.cursor_at(t)).held;
    // Pitches held at t by the old list but not by the new one. If the old list holds 60 and 64
    // and the new one 64, only 60 is released and 64 sounds on unbroken.
    const auto ended = before & ~lane.notes.held_after(lane.cursor).held;
    for (std::size_t pitch = 0; pitch < ended.size(); ++pitch)
      if (ended.test(pitch)) lane.instrument->note_rt(static_cast<std::uint8_t>(pitch), 0);
  }
  return NoteSwap{std::move(notes), true};
}

void ProjectPlayer::set_insert(effects::InsertTarget target, std::size_t insert,
                               const effects::InsertSettings& settings) noexcept {
  Strip* strip = strip_of(*this, target);
  if (strip == nullptr || insert >= strip->inserts.size()) return;
  strip->inserts[insert].set(settings);
}

// An index outside the lanes is stored as none, so no lane matches it while rendering.
void ProjectPlayer::set_live_lane(std::optional<std::size_t> lane) noexcept {
  live_lane = lane && *lane < lanes.size() ? lane : std::nullopt;
}

void ProjectPlayer::set_monitor_lane(std::optional<std::size_t> lane) noexcept {
  monitor_lane = lane && *lane < lanes.size() ? lane : std::nullopt;
}

// Goes straight to the plug-in, past the lane's note list and cursor. False means that no plug-in
// took the note.
bool ProjectPlayer::live_note(std::uint8_t pitch, std::uint8_t velocity) noexcept {
  if (!live_lane || *live_lane >= lanes.size()) return false;
  std::optional<Instrument>& instrument = lanes[*live_lane].instrument;
  plugins::AudioPlugin* plugin = instrument ? instrument->audio_plugin() : nullptr;
  if (plugin == nullptr) return false;
  plugin->note_rt(pitch, velocity);
  return true;
}

// Reaches only the lane that is live now, so call it before the live lane changes if held notes
// are to be released.
void ProjectPlayer::live_notes_off() noexcept {
  if (!live_lane || *live_lane >= lanes.size()) return;
  std::optional<Instrument>& instrument = lanes[*live_lane].instrument;
  if (plugins::AudioPlugin* plugin = instrument ? instrument->audio_plugin() : nullptr) plugin->all_notes_off_rt();
}

// Stores the values only; render_lane_rt takes them as smoother targets, so changes glide. Volume
// or pan automation on the lane overrides them there.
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
  lanes[lane].send_levels[bus] = dsp::audible_level(level);
}

void ProjectPlayer::set_bus_return(std::size_t bus, float level) noexcept {
  if (bus >= buses.size()) return;
  buses[bus].return_level = dsp::audible_level(level);
}

// Carries a project's mix values into the running player by position, so lanes, buses and inserts
// must be in the order the player was built with.
void ProjectPlayer::apply_mix(const ProjectSpec& project, const Routing& routing) {
  const auto apply_inserts = [this](effects::InsertTarget target, const std::vector<effects::InsertSpec>& records) {
    // Range inserts live in the strip's ranges and take no slot: for range, A, range, B the
    // settings of A go to slot 0 and those of B to slot 1.
    std::size_t position = 0;  // among the chain's inserts that are not range kinds
    for (const effects::InsertSpec& record : records)
      if (!effects::GainRange::is_range(record.type)) set_insert(target, position++, insert_settings(record));
  };
  using Chain = effects::InsertTarget::Chain;
  // The insert target holds a 16-bit index; without the last bound, lane 65536 would wrap to 0 and
  // change the first lane's inserts.
  for (std::size_t lane = 0; lane < project.lanes.size() && lane < lanes.size() && lane <= 0xFFFF; ++lane) {
    const LaneSpec& given = project.lanes[lane];
    set_lane_mix(lane, given.gain, given.pan, given.mute, given.solo);
    for (std::size_t bus = 0; bus < project.buses.size(); ++bus) {
      const auto entry = given.sends.find(project.buses[bus].id);
      // A bus the lane has no entry for gets level 0, so a send removed from the project falls
      // silent.
      set_send(lane, bus, entry == given.sends.end() ? 0.0f : entry->second);
    }
    apply_inserts({Chain::lane, static_cast<std::uint16_t>(lane)}, given.inserts);
  }
  for (std::size_t bus = 0; bus < project.buses.size() && bus < buses.size() && bus <= 0xFFFF; ++bus) {
    set_bus_return(bus, project.buses[bus].return_level);
    apply_inserts({Chain::bus, static_cast<std::uint16_t>(bus)}, project.buses[bus].inserts);
  }
  apply_inserts({Chain::master, 0}, project.master_inserts);
  const auto routed = [&](const std::optional<std::string>& id) -> std::optional<std::size_t> {
    if (!id) return std::nullopt;
    return project.lane_index(*id);
  };
  set_live_lane(routed(routing.live_lane));
  set_monitor_lane(routed(routing.monitor_lane));
}

}  // namespace native_engine::project
