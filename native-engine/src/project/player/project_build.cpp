// Building a player from a document: note events, automation, strips, lanes, buses, the master.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "project/player/project_player.hpp"

namespace native_engine::project {
namespace {

constexpr double mix_seconds = 0.010;  // pan, sends, bus returns, master volume

// A strict order even with NaN times, as the sort of the automation points requires.
bool total_less(double a, double b) noexcept {
  return numeric::total_order(a, b) < 0;
}

// The number after "p" of a plug-in parameter text: decimal digits with one optional "+", fitting
// 32 bits unsigned; nothing else.
std::optional<std::uint32_t> plugin_param_id(std::string_view text) noexcept {
  // "p12" and "p+12" both give 12, while "p", "p+" and "p-1" give none.
  if (text.empty() || text.front() != 'p') return std::nullopt;
  text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value is below 2^32 before the next multiplication by ten and
    // the 64-bit sum cannot wrap.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The target of one automation lane, or none when it does not resolve.
std::optional<Automation::Target> resolve_target(const AutomationSpec& given,
                                                 const std::vector<const effects::InsertSpec*>& inserts,
                                                 const ProjectSpec& project) {
  if (given.target == "volume") return Automation::Volume{};
  if (given.target == "pan") return Automation::Pan{};
  if (given.target == "send") {
    if (!given.bus_id) return std::nullopt;
    const auto bus = project.bus_index(*given.bus_id);
    if (!bus) return std::nullopt;
    return Automation::Send{*bus};
  }
  if (given.target == "insertParam") {
    if (!given.insert_id || !given.param) return std::nullopt;
    const auto found = std::find_if(inserts.begin(), inserts.end(), [&](const effects::InsertSpec* record) {
      return record->id == *given.insert_id;
    });
    if (found == inserts.end()) return std::nullopt;
    // A position among the inserts without the ranges, which is how Strip::inserts is indexed.
    // When two records share an id, the first one is found.
    const auto insert = static_cast<std::size_t>(found - inserts.begin());
    if ((*found)->type == "native") {
      const auto id = plugin_param_id(*given.param);
      // Only the form of a plug-in's parameter id is checked here; names for the built-in kinds
      // must be found by param_index.
      if (!id) return std::nullopt;
      return Automation::PluginParam{insert, *id};
    }
    const auto param = effects::param_index((*found)->type, *given.param);
    if (!param) return std::nullopt;
    return Automation::InsertParam{insert, *param};
  }
  return std::nullopt;
}

// Builds one lane. Clips whose audio is not in the library are left out and added to `missing`,
// which the caller shares between all lanes; the rest of the lane is built as usual.
LanePlay build_lane(const LaneSpec& given, const ProjectSpec& project, const media::MediaLibrary& media,
                    const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate,
                    std::size_t& missing) {
  LanePlay lane;
  lane.clips.reserve(given.clips.size());  // what the memory estimate counts: no spare room
  for (const ClipSpec& clip : given.clips) {
    auto audio = media.get(clip.key);
    if (!audio) {
      ++missing;
      continue;
    }
    // A clip sounds while start <= t < end, so a length of -1 at start 2 gives end 2 and it never
    // sounds, where the raw value would put the end before the start.
    const double length = clip.length > 0 ? clip.length : 0.0;  // NaN counts as 0
    // A gain that is not finite counts as 0, as NaN does: the clip is skipped.
    const float gain = dsp::audible_level(clip.gain);
    lane.clips.push_back(ClipPlay{std::move(audio), clip.start, clip.offset, clip.start + length, gain});
  }
  // NoteList expects sorted events, and note_events returns them so.
  lane.notes = NoteList(note_events(given.notes));
  lane.strip = Strip::build(given.inserts, rate);
  lane.automation = automation_of(given, project);
  // Must follow the building of the strip, because each target's insert index is looked up in
  // lane.strip.inserts. An insert without a plug-in control is passed over.
  for (const Automation& automation : lane.automation) {
    const auto* param = std::get_if<Automation::PluginParam>(&automation.target);
    if (!param || param->insert >= lane.strip.inserts.size()) continue;
    if (auto control = lane.strip.inserts[param->insert].plugin_control())
      control->prepare_automation(param->id);
  }
  const float send_coefficient = Smoother::coefficient_for(mix_seconds, rate);
  lane.send_levels.reserve(project.buses.size());
  lane.send_smoothers.reserve(project.buses.size());
  // One level for each bus, in the document's order, so the bus index in an Automation::Send fits
  // these lists. A bus the lane does not name gets 0, and a send to an unknown bus id is dropped.
  for (const BusSpec& bus : project.buses) {
    const auto entry = given.sends.find(bus.id);
    const float level = entry == given.sends.end() ? 0.0f : dsp::audible_level(entry->second);
    lane.send_levels.push_back(level);
    lane.send_smoothers.push_back(Smoother{level, level, send_coefficient});
  }
  lane.id = given.id;
  lane.instrument = instrument_of(given.instrument, font, rate);
  lane.gain = given.gain;
  lane.pan = given.pan;
  lane.mute = given.mute;
  lane.solo = given.solo;
  // Both of these start from 0 whatever the lane's gain, mute and solo say, unlike the sends and
  // pan, which start at their own values.
  lane.gain_smoother = Smoother{0.0f, 0.0f, Smoother::coefficient_for(lane_gain_seconds, rate)};
  lane.heard_smoother = Smoother{0.0f, 0.0f, Smoother::coefficient_for(lane_gain_seconds, rate)};
  const float pan = clamp_pan(given.pan);  // an infinite pan would stick in the smoother
  lane.pan_smoother = Smoother{pan, pan, Smoother::coefficient_for(mix_seconds, rate)};
  lane.cursor = 0;
  return lane;
}

// An absent id and an id that no lane has both give none.
std::optional<std::size_t> routed(const ProjectSpec& project, const std::optional<std::string>& id) noexcept {
  if (!id) return std::nullopt;
  return project.lane_index(*id);
}

}  // namespace

// Resolves the lane's automation against the document alone, without a built player. Entries whose
// target does not resolve are dropped, so positions in the result need not match those in the
// document.
std::vector<Automation> automation_of(const LaneSpec& lane, const ProjectSpec& project) {
  // Holds pointers into lane.inserts, used only during this call. With a range, an eq and a reverb
  // in the lane, the reverb has index 1 here, not 2.
  std::vector<const effects::InsertSpec*> inserts;
  for (const effects::InsertSpec& record : lane.inserts)
    if (!effects::GainRange::is_range(record.type)) inserts.push_back(&record);

  std::vector<Automation> resolved;
  resolved.reserve(lane.automation.size());
  for (const AutomationSpec& given : lane.automation) {
    // value_at reads the first and last point without a test, so an automation with no points must
    // never get through.
    if (given.points.empty()) continue;
    auto target = resolve_target(given, inserts, project);
    if (!target) continue;
    Automation automation;
    automation.target = *target;
    automation.points.reserve(given.points.size());
    for (const PointSpec& point : given.points)
      automation.points.push_back(AutomationPoint{point.time, point.value, point.curve == "step"});
    // Stable, so points at the same time keep the document's order. With points at 0, 1, 1 and 2,
    // value_at(1) starts from the second of the pair, which makes a jump at that time.
    std::stable_sort(
        automation.points.begin(), automation.points.end(),
        [](const AutomationPoint& a, const AutomationPoint& b) { return total_less(a.time, b.time); });
    // The limits may come in either order: min 1 and max 0 give lo 0 and hi 1. The point values
    // themselves are not clamped here.
    automation.lo = std::min(given.min, given.max);
    automation.hi = std::max(given.min, given.max);
    resolved.push_back(std::move(automation));
  }
  return resolved;
}

// Needs at least one point and points sorted by time, both of which automation_of provides.
// Outside the points the nearest end's value holds.
float Automation::value_at(double t) const noexcept {
  const AutomationPoint& first = points.front();
  const AutomationPoint& last = points.back();
  if (t <= first.time) return first.value;
  if (t >= last.time) return last.value;
  // The last point at or before t; t lies strictly inside, so a next point exists.
  const auto after =
      std::upper_bound(points.begin(), points.end(), t,
                       [](double time, const AutomationPoint& point) { return time < point.time; });
  const AutomationPoint& point = *(after - 1);
  if (point.step) return point.value;
  const AutomationPoint& next = *after;
  const double span = next.time - point.time;
  // Written as a negation so that a NaN span is caught along with zero, before the division.
  if (!(span > 0)) return next.value;
  const auto fraction = static_cast<float>((t - point.time) / span);
  // From value 0 at time 1 to value 1 at time 3, t = 1.5 gives fraction 0.25 and so 0.25.
  return point.value + fraction * (next.value - point.value);
}

// Splits the records into ranges and inserts, each kept in document order. The range test must
// stay the same as in automation_of, or automation would reach the wrong insert. A range that
// from_spec does not accept is dropped.
Strip Strip::build(std::span<const effects::InsertSpec> records, std::uint32_t rate) {
  Strip strip;
  strip.left.assign(block_frames, 0.0f);
  strip.right.assign(block_frames, 0.0f);
  // Room for every record, ranges included, as the memory estimate counts it.
  strip.inserts.reserve(records.size());
  for (const effects::InsertSpec& record : records) {
    if (effects::GainRange::is_range(record.type)) {
      if (auto range = effects::GainRange::from_spec(record)) strip.ranges.push_back(*range);
    } else {
      strip.inserts.push_back(effects::Insert::build(record, rate));
    }
  }
  return strip;
}

// Each lane and bus of the document gives exactly one entry, in order and with none skipped, so
// positions from lane_index and bus_index are valid in the player's own lists.
ProjectPlayer ProjectPlayer::build(const ProjectSpec& project, const media::MediaLibrary& media,
                                   const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate,
                                   const Routing& routing) {
  ProjectPlayer player;
  player.lanes.reserve(project.lanes.size());
  for (const LaneSpec& lane : project.lanes)
    player.lanes.push_back(build_lane(lane, project, media, font, rate, player.missing));
  const float return_coefficient = Smoother::coefficient_for(mix_seconds, rate);
  player.buses.reserve(project.buses.size());
  for (const BusSpec& given : project.buses) {
    BusPlay bus;
    bus.strip = Strip::build(given.inserts, rate);
    // An infinite level would stick in the smoother; it counts as 0, as NaN and a negative level do
    // (as a mix change has it).
    bus.return_level = dsp::audible_level(given.return_level);
    bus.return_smoother = Smoother{bus.return_level, bus.return_level, return_coefficient};
    player.buses.push_back(std::move(bus));
  }
  player.master = Strip::build(project.master_inserts, rate);
  // Two blocks of samples, allocated here with the other buffers and counted in player_bytes.
  player.scratch.assign(2 * block_frames, 0.0f);
  player.frame_offsets.assign(block_frames, 0.0);
  // The document has no master volume, so a new player begins at 1.
  player.volume = Smoother{1.0f, 1.0f, Smoother::coefficient_for(mix_seconds, rate)};
  player.live_lane = routed(project, routing.live_lane);
  player.monitor_lane = routed(project, routing.monitor_lane);
  return player;
}

// Gathers the controls of the plug-ins in the lanes, the buses and the master, then those of the
// instruments. Entries are appended without a check for duplicates, so inserts that share an id
// each keep their own.
PluginControls ProjectPlayer::plugin_controls() {
  PluginControls controls;
  auto add_inserts = [&](Strip& strip) {
    for (effects::Insert& insert : strip.inserts)
      if (auto control = insert.plugin_control()) controls.emplace_back(insert.id(), std::move(control));
  };
  for (LanePlay& lane : lanes) add_inserts(lane.strip);
  for (BusPlay& bus : buses) add_inserts(bus.strip);
  add_inserts(master);
  for (LanePlay& lane : lanes) {
    if (!lane.instrument) continue;
    if (plugins::NativePlugin* plugin = lane.instrument->native())
      controls.emplace_back("instrument:" + lane.id, plugin->control());
  }
  return controls;
}

}  // namespace native_engine::project
