// The comparisons that decide between a rebuild and a live change.
#include "project/document/project_diff.hpp"

namespace native_engine::project {
namespace {

// The range kinds are told apart by type alone, and project_build.cpp keeps them out of a strip's
// inserts by the same test.
bool is_range(const effects::InsertSpec& record) noexcept {
  return effects::GainRange::is_range(record.type);
}

// Two lanes equal in everything but their notes.
bool same_but_notes(const LaneSpec& a, const LaneSpec& b) {
  // Names each field of LaneSpec but the notes: a field added there must be added here, or a
  // change of it would pass for no change. A NaN gain or pan is unequal even to itself, so such a
  // lane forces a rebuild.
  return a.id == b.id && a.gain == b.gain && a.pan == b.pan && a.mute == b.mute && a.solo == b.solo &&
         a.clips == b.clips && a.instrument == b.instrument && a.inserts == b.inserts && a.sends == b.sends &&
         a.automation == b.automation;
}

}  // namespace

std::optional<std::vector<std::size_t>> notes_only_changes(const ProjectSpec& stored,
                                                           const ProjectSpec& next) {
  if (stored.lanes.size() != next.lanes.size() || stored.buses != next.buses ||
      stored.master_inserts != next.master_inserts)
    return std::nullopt;
  std::vector<std::size_t> changed;
  // Lanes are paired by position, so swapping two lanes with different ids gives none, not two
  // changed lanes.
  for (std::size_t i = 0; i < stored.lanes.size(); ++i) {
    const LaneSpec& a = stored.lanes[i];
    const LaneSpec& b = next.lanes[i];
    if (!same_but_notes(a, b)) return std::nullopt;
    if (a.notes != b.notes) changed.push_back(i);
  }
  return changed;
}

bool insert_structure_matches(const effects::InsertSpec& current, const effects::InsertSpec& next) {
  if (current.id != next.id || current.type != next.type || current.plugin_id != next.plugin_id) return false;
  // A range must match in every field, its enabled flag and parameters included; for the other
  // kinds those may differ, since insert_settings carries them.
  if (is_range(current)) return current == next;
  if (current.type == "reverb") {
    // Decay, pre-delay and damping shape the impulse response, which only a rebuild makes anew.
    const auto a = effects::normalise(current.type, current.params);
    // Both sides are normalised first, so raw values that normalise alike do not cost a rebuild.
    const auto b = effects::normalise(next.type, next.params);
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  }
  return true;
}

effects::InsertSettings insert_settings(const effects::InsertSpec& record) {
  effects::InsertSettings settings;
  settings.params = effects::normalise(record.type, record.params);
  const effects::EqBandTable table = effects::eq_bands(record.eq_bands);
  settings.bands = table.bands;
  settings.band_count = table.count;
  settings.enabled = record.enabled;
  return settings;
}

}  // namespace native_engine::project
