#include "project/player/player_memory.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "base/text.hpp"
#include "effects/insert_memory.hpp"
#include "project/player/project_player.hpp"

namespace native_engine::project {
namespace {

// A General MIDI lane's synthesizer (its 128 voices, reverb, chorus and block buffers) at 48 kHz:
// about 0.75 MiB measured, rounded up; its delay lines grow with the rate.
constexpr std::size_t gm_bytes_at_48k = 1024 * 1024;

// Sums that cannot wrap: a document can name more than a machine's worth.
struct Total {
  std::size_t bytes = 0;
  void add(std::size_t more) noexcept {
    bytes = more > std::numeric_limits<std::size_t>::max() - bytes ? std::numeric_limits<std::size_t>::max() : bytes + more;
  }
  void add(std::size_t count, std::size_t each) noexcept {
    if (each != 0 && count > std::numeric_limits<std::size_t>::max() / each) add(std::numeric_limits<std::size_t>::max());
    else add(count * each);
  }
};

void add_strip(Total& total, std::span<const effects::InsertSpec> records, std::uint32_t rate) noexcept {
  total.add(2 * Strip::block_frames, sizeof(float));
  // The inserts' room is reserved for every record; the ranges' grows as they come.
  for (const auto& record : records) {
    total.add(sizeof(effects::Insert));
    if (effects::GainRange::is_range(record.type)) {
      total.add(2 * sizeof(effects::GainRange));
      continue;
    }
    total.add(record.id.size() + record.type.size());
    total.add(effects::insert_build_bytes(record, rate));
    if (record.type == "native") total.add(plugin_instance_bytes);  // its plug-in, as allowed
  }
}

void add_instrument(Total& total, const std::optional<InstrumentSpec>& given, std::uint32_t rate) noexcept {
  if (!given) return;
  if (std::holds_alternative<InstrumentSpec::Gm>(given->kind)) {
    total.add(gm_bytes_at_48k / 48000 * std::max<std::size_t>(rate, 48000));
  } else if (std::holds_alternative<InstrumentSpec::Native>(given->kind)) {
    total.add(2 * Strip::block_frames, sizeof(float));  // the plug-in's planar block
    total.add(plugin_instance_bytes);
  }
}

void add_lane(Total& total, const LaneSpec& lane, const ProjectSpec& project, std::uint32_t rate) noexcept {
  total.add(sizeof(LanePlay) + lane.id.size());
  total.add(lane.clips.size(), sizeof(ClipPlay));
  // A note-on and a note-off for each note, and a checkpoint every `stride` events.
  total.add(lane.notes.size(), 2 * sizeof(NoteEvent));
  total.add(2 * lane.notes.size() / NoteList::stride + 1, sizeof(HeldNotes));
  add_strip(total, lane.inserts, rate);
  total.add(project.buses.size(), sizeof(float) + sizeof(Smoother));
  for (const auto& automation : lane.automation) {
    total.add(sizeof(Automation));
    total.add(automation.points.size(), sizeof(AutomationPoint));
  }
  add_instrument(total, lane.instrument, rate);
}

}  // namespace

std::size_t player_bytes(const ProjectSpec& project, std::uint32_t rate) noexcept {
  Total total;
  total.add(sizeof(ProjectPlayer));
  total.add(2 * ProjectPlayer::block_frames, sizeof(float));   // scratch
  total.add(ProjectPlayer::block_frames, sizeof(double));     // frame offsets
  for (const auto& lane : project.lanes) add_lane(total, lane, project, rate);
  for (const auto& bus : project.buses) {
    total.add(sizeof(BusPlay));
    add_strip(total, bus.inserts, rate);
  }
  add_strip(total, project.master_inserts, rate);
  return total.bytes;
}

std::size_t chain_bytes(std::span<const effects::InsertSpec> records, std::uint32_t rate) noexcept {
  Total total;
  add_strip(total, records, rate);
  return total.bytes;
}

std::string over_budget_text(std::size_t budget) {
  return text::fill("The project needs more memory than the engine gives a project ({} MiB)", budget / 1'048'576);
}

std::expected<void, std::string> fits_player_budget(const ProjectSpec& project, std::uint32_t rate, std::size_t budget) {
  if (player_bytes(project, rate) <= budget) return {};
  return std::unexpected(over_budget_text(budget));
}

}  // namespace native_engine::project
