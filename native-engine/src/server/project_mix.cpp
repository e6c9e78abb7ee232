// setMix: a page's live mix changes. Each real change becomes an audio-thread command and is
// written into the stored document only once its command was queued, so that a request refused as
// busy finds the same differences when the page sends it again. Only an insert chain that changes
// shape is stored without a command: the rebuild that it asks for brings it.
#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "project/document/project_diff.hpp"
#include "project/player/player_memory.hpp"
#include "server/project_service.hpp"

namespace native_engine::server {
namespace {

using synth::Command;
using Target = Command::InsertTarget;

bool differs(float a, float b) { return !(a == b); }  // NaN on either side differs

float level_in(const wire::NumberMap& levels, std::string_view bus) {
  auto found = levels.find(bus);
  return found == levels.end() ? 0.0f : found->second;
}

bool same_shape(const std::vector<effects::InsertSpec>& stored, const std::vector<effects::InsertSpec>& next) {
  if (stored.size() != next.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (!project::insert_structure_matches(stored[i], next[i])) return false;
  return true;
}

// Whether the player of `stored` with the mix's insert chains in place of its own (as `set_mix`
// stores them) would hold more than `budget` bytes at the rate. Worked out from the chains alone:
// nothing is copied or built.
bool mix_past_budget(const project::ProjectSpec& stored, const protocol::ClientMessage::SetMix& mix, std::uint32_t rate,
                     std::size_t budget) {
  using Chain = const std::vector<effects::InsertSpec>*;
  std::vector<Chain> lanes(stored.lanes.size(), nullptr), buses(stored.buses.size(), nullptr);
  for (const auto& wanted : mix.lanes)
    if (const auto found = stored.lane_index(wanted.id); found && *found <= 0xFFFF) lanes[*found] = &wanted.inserts;
  for (const auto& wanted : mix.buses)
    if (const auto found = stored.bus_index(wanted.id); found && *found <= 0xFFFF) buses[*found] = &wanted.inserts;
  const std::size_t now = project::player_bytes(stored, rate);
  if (now == std::numeric_limits<std::size_t>::max()) return true;
  std::size_t dropped = project::chain_bytes(stored.master_inserts, rate);
  std::size_t added = project::chain_bytes(mix.master_inserts, rate);
  const auto add = [](std::size_t& sum, std::size_t more) {
    sum = more > std::numeric_limits<std::size_t>::max() - sum ? std::numeric_limits<std::size_t>::max() : sum + more;
  };
  for (std::size_t i = 0; i < lanes.size(); ++i)
    if (lanes[i]) {
      add(dropped, project::chain_bytes(stored.lanes[i].inserts, rate));
      add(added, project::chain_bytes(*lanes[i], rate));
    }
  for (std::size_t i = 0; i < buses.size(); ++i)
    if (buses[i]) {
      add(dropped, project::chain_bytes(stored.buses[i].inserts, rate));
      add(added, project::chain_bytes(*buses[i], rate));
    }
  const std::size_t kept = now - std::min(now, dropped);
  return added > budget || kept > budget - added;
}

}  // namespace

Handled ProjectService::set_mix(protocol::ClientMessage::SetMix mix) {
  std::vector<std::pair<std::string, std::string>> restores;
  auto handled = set_mix_locked(std::move(mix), restores);
  for (const auto& [key, state] : restores) restore_plugin_state(key, state);
  return handled;
}

Handled ProjectService::set_mix_locked(protocol::ClientMessage::SetMix mix,
                                       std::vector<std::pair<std::string, std::string>>& restores) {
  const auto rate = audio_.sound->get().rate;  // read before the document lock, as `too_large` does
  auto stored = document.lock();
  // Refused as a setProject past the budget is: before anything changes, and nothing is built.
  if (stored && **stored && mix_past_budget(***stored, mix, rate, memory_))
    return {project::over_budget_text(memory_), false};
  if (auto sent = audio_.command({Command::SetMasterVolume{mix.master}}); !sent) return {sent.error(), false};
  if (!stored) return {"The engine is not running", false};
  if (!**stored) return {};
  auto& stored_document = ***stored;
  bool rebuild = false;
  // A chain that changes shape moves the inserts after it: later commands are for the next player.
  const auto fail = [&](std::string text) {
    if (rebuild) ++layout;
    return Handled{std::move(text), rebuild};
  };

  for (auto& wanted : mix.lanes) {
    const auto found = stored_document.lane_index(wanted.id);
    if (!found || *found > 0xFFFF) continue;
    const auto index = static_cast<std::uint16_t>(*found);
    auto& lane = stored_document.lanes[*found];
    if (differs(lane.gain, wanted.gain) || differs(lane.pan, wanted.pan) || lane.mute != wanted.mute ||
        lane.solo != wanted.solo) {
      if (auto sent = audio_.command({Command::SetLaneMix{index, wanted.gain, wanted.pan, wanted.mute, wanted.solo, layout}}); !sent)
        return fail(sent.error());
      lane.gain = wanted.gain;
      lane.pan = wanted.pan;
      lane.mute = wanted.mute;
      lane.solo = wanted.solo;
    }
    for (std::size_t bus = 0; bus < stored_document.buses.size() && bus <= 0xFFFF; ++bus) {
      const auto& bus_id = stored_document.buses[bus].id;
      const float level = level_in(wanted.sends, bus_id);
      if (!differs(level_in(lane.sends, bus_id), level)) continue;
      if (auto sent = audio_.command({Command::SetSend{index, static_cast<std::uint16_t>(bus), level, layout}}); !sent)
        return fail(sent.error());
      lane.sends[bus_id] = level;  // the sends queued so far stay stored should a later one fail
    }
    lane.sends = std::move(wanted.sends);  // entries for buses the document lacks are kept
    auto inserts = set_inserts({Target::Chain::lane, index}, lane.inserts, std::move(wanted.inserts), restores);
    if (!inserts) return fail(inserts.error());
    rebuild = rebuild || *inserts;
  }

  for (auto& wanted : mix.buses) {
    const auto found = stored_document.bus_index(wanted.id);
    if (!found || *found > 0xFFFF) continue;
    const auto index = static_cast<std::uint16_t>(*found);
    auto& bus = stored_document.buses[*found];
    if (differs(bus.return_level, wanted.return_level)) {
      if (auto sent = audio_.command({Command::SetBusReturn{index, wanted.return_level, layout}}); !sent) return fail(sent.error());
      bus.return_level = wanted.return_level;
    }
    auto inserts = set_inserts({Target::Chain::bus, index}, bus.inserts, std::move(wanted.inserts), restores);
    if (!inserts) return fail(inserts.error());
    rebuild = rebuild || *inserts;
  }

  auto inserts = set_inserts({Target::Chain::master, 0}, stored_document.master_inserts, std::move(mix.master_inserts),
                             restores);
  if (!inserts) return fail(inserts.error());
  rebuild = rebuild || *inserts;
  if (rebuild) ++layout;
  return {std::nullopt, rebuild};
}

std::expected<bool, std::string> ProjectService::set_inserts(Target target, std::vector<effects::InsertSpec>& stored,
                                                     std::vector<effects::InsertSpec> next,
                                                     std::vector<std::pair<std::string, std::string>>& restores) {
  if (!same_shape(stored, next)) {
    stored = std::move(next);
    return true;
  }
  std::uint16_t position = 0;  // among the chain's inserts that are not range kinds
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto& record = next[i];
    const bool range = effects::GainRange::is_range(record.type);
    if (!(stored[i] == record)) {
      if (!range) {
        if (record.type == "native" && record.plugin_state && !record.plugin_state->empty())
          restores.emplace_back(record.id, *record.plugin_state);
        if (auto sent = audio_.command({Command::SetInsert{target, position, project::insert_settings(record), layout}}); !sent)
          return std::unexpected(sent.error());
      }
      stored[i] = std::move(record);
    }
    if (!range) ++position;
  }
  return false;
}

void ProjectService::restore_plugin_state(const std::string& key, const std::string& state) {
  if (auto cache = plugin_states.lock()) {
    if (auto found = (*cache)->find(key); found != (*cache)->end() && found->second == state) return;
  }
  auto control = plugin_control(key);
  auto bytes = base64::decode(state);
  if (!control || !bytes) return;  // nothing to restore into, or nothing to restore
  if (auto restored = (*control)->set_state(*bytes); !restored) log::failure("plugins", restored.error());
  control->reset();
  if (auto cache = plugin_states.lock()) (**cache)[key] = state;
}

}  // namespace native_engine::server
