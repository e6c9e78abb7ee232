// The stored project and its player: setProject (a whole new player, or only the changed lanes'
// note lists when nothing but notes moved), clearProject, and the single-flight rebuild that hands
// new players to the audio thread through the update ring.
#include "server/project_service.hpp"

#include "base/text.hpp"
#include "project/document/project_diff.hpp"

namespace native_engine::server {
namespace {

using project::ProjectUpdate;

// Pushes every changed lane's new note list, in order; false when the lock is broken or the ring
// filled up (the lists pushed before stay queued).
bool push_note_lists(std::optional<Guarded<RingProducer<ProjectUpdate>>::Access> ring,
                     const std::vector<std::size_t>& lanes, const project::ProjectSpec& next) {
  if (!ring) return false;
  for (const auto lane : lanes) {
    ProjectUpdate update{ProjectUpdate::Notes{project::note_events(next.lanes[lane].notes), lane}};
    if (!(*ring)->try_push(std::move(update))) return false;
  }
  return true;
}

// Moves the waiting player into the ring when it has room. Caller holds the `updates` lock.
void push_unsent(RingProducer<ProjectUpdate>& ring, std::unique_ptr<project::ProjectPlayer>& unsent) {
  // Only the holder of the `updates` lock pushes, so room seen here is still there at the push.
  if (!unsent || ring.size() >= ring.capacity()) return;  // still full: keep it
  ring.try_push(ProjectUpdate{ProjectUpdate::Player{std::move(unsent)}});
}

bool holds_unsent_player(Guarded<std::unique_ptr<project::ProjectPlayer>>& box) {
  auto unsent = box.lock();
  return unsent && **unsent;
}

}  // namespace

ProjectService::ProjectService(AudioLink& audio, Pages& pages, std::shared_ptr<media::MediaLibrary> media,
                               RingProducer<ProjectUpdate> ring)
    : updates(std::move(ring)), audio_(audio), pages_(pages), media_(std::move(media)) {}

Handled ProjectService::clear() {
  if (auto stored = document.lock()) (*stored)->reset();
  if (auto ring = updates.lock()) {
    generation.fetch_add(1);  // a build under way drops its player (it checks under this lock)
    if (auto unsent = unsent_player.lock()) (*unsent)->reset();  // it must not arrive after the clear
  } else {
    generation.fetch_add(1);
  }
  if (auto map = controls.lock()) (*map)->clear();
  pages_.changed();
  if (auto sent = audio_.command({synth::Command::ClearProject{}}); !sent) return {sent.error(), false};
  return {};
}

Handled ProjectService::set_project(project::ProjectSpec next) {
  auto stored = document.lock();
  if (!stored) return {"The engine is not running", false};
  // Note lists go live only onto the player the audio thread will keep: not while a build is
  // running or wanted, and not while a built player still waits for room in the ring.
  if (!rebuilding.load() && !rebuild_wanted.load() && **stored && !holds_unsent_player(unsent_player)) {
    if (auto lanes = project::notes_only_changes(***stored, next)) {
      const bool sent = push_note_lists(updates.lock(), *lanes, next);
      **stored = std::move(next);
      return {std::nullopt, !sent};
    }
  }
  **stored = std::move(next);
  return {std::nullopt, true};
}

void ProjectService::rebuild() {
  rebuild_wanted.exchange(true);
  while (true) {
    if (rebuilding.exchange(true)) return;  // the running pass sees the wish and builds again
    rebuild_wanted.exchange(false);
    rebuild_pass();
    rebuilding.exchange(false);
    if (!rebuild_wanted.load()) return;
  }
}

void ProjectService::rebuild_pass() {
  std::optional<project::ProjectSpec> stored_now;
  if (auto stored = document.lock()) stored_now = **stored;
  if (!stored_now) return;
  const auto started = generation.fetch_add(1);
  const auto sound_now = audio_.sound->get();
  project::Routing lanes_routed;
  if (auto route = routing.lock()) lanes_routed = **route;
  auto player = std::make_unique<project::ProjectPlayer>(
      project::ProjectPlayer::build(*stored_now, *media_, sound_now.font, sound_now.rate, lanes_routed));
  if (built_for_test) built_for_test();
  const std::size_t missing_clips = player->missing;
  std::map<std::string, std::shared_ptr<plugins::PluginControl>> fresh;
  for (auto& [key, control] : player->plugin_controls()) fresh[key] = std::move(control);
  {
    auto ring = updates.lock();
    if (!ring) return;
    // Checked under the lock that `clear_project` takes after it moves the generation, so a clear
    // either drops this player here or queues its own clear behind it.
    if (generation.load() != started + 1) return;  // cleared during the build: the player goes
    if (auto unsent = unsent_player.lock()) {
      **unsent = std::move(player);  // the newest build replaces one that never left
      push_unsent(**ring, **unsent);
    } else {
      ProjectUpdate update{ProjectUpdate::Player{std::move(player)}};
      (*ring)->try_push(std::move(update));
    }
  }
  missing.store(missing_clips);
  if (auto map = controls.lock()) **map = std::move(fresh);
  pages_.changed();
}

void ProjectService::send_unsent_player() {
  auto ring = updates.lock();
  if (!ring) return;
  if (auto unsent = unsent_player.lock()) push_unsent(**ring, **unsent);
}

bool ProjectService::push_update(ProjectUpdate& update) {
  auto ring = updates.lock();
  return ring && (*ring)->try_push(std::move(update));
}

std::optional<std::uint16_t> ProjectService::lane_position(const std::optional<std::string>& lane) {
  if (!lane) return std::nullopt;
  auto stored = document.lock();
  if (!stored || !**stored) return std::nullopt;
  auto index = (**stored)->lane_index(*lane);
  if (!index || *index > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*index);
}

std::expected<std::shared_ptr<plugins::PluginControl>, std::string> ProjectService::plugin_control(
    std::string_view key) {
  auto map = controls.lock();
  if (map) {
    if (auto found = (*map)->find(std::string(key)); found != (*map)->end()) return found->second;
  }
  return std::unexpected(text::fill("No plugin {} in the project", key));
}

}  // namespace native_engine::server
