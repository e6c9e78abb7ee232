// The stored project and its player: setProject (a whole new player, or only the changed lanes'
// note lists when nothing but notes moved), clearProject, and the single-flight rebuild that hands
// new players to the audio thread through the update ring.
#include "server/server.hpp"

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
  if (!unsent) return;
  ProjectUpdate update{ProjectUpdate::Player{std::move(unsent)}};
  if (ring.try_push(std::move(update))) return;
  unsent = std::move(std::get<ProjectUpdate::Player>(update.kind).player);  // still full: keep it
}

bool holds_unsent_player(Guarded<std::unique_ptr<project::ProjectPlayer>>& box) {
  auto unsent = box.lock();
  return unsent && **unsent;
}

}  // namespace

Handled Shared::clear_project() {
  if (auto stored = project.lock()) (*stored)->reset();
  if (auto ring = updates.lock()) {
    generation.fetch_add(1);  // a build under way drops its player (it checks under this lock)
    if (auto unsent = unsent_player.lock()) (*unsent)->reset();  // it must not arrive after the clear
  } else {
    generation.fetch_add(1);
  }
  if (auto map = controls.lock()) (*map)->clear();
  hello_generation->fetch_add(1);
  if (auto sent = command({synth::Command::ClearProject{}}); !sent) return {sent.error(), false};
  return {};
}

Handled Shared::set_project(project::ProjectSpec document) {
  auto stored = project.lock();
  if (!stored) return {"The engine is not running", false};
  // Note lists go live only onto the player the audio thread will keep: not while a build is
  // running or wanted, and not while a built player still waits for room in the ring.
  if (!rebuilding.load() && !rebuild_wanted.load() && **stored && !holds_unsent_player(unsent_player)) {
    if (auto lanes = project::notes_only_changes(***stored, document)) {
      const bool sent = push_note_lists(updates.lock(), *lanes, document);
      **stored = std::move(document);
      return {std::nullopt, !sent};
    }
  }
  **stored = std::move(document);
  return {std::nullopt, true};
}

void Shared::rebuild_project() {
  rebuild_wanted.exchange(true);
  while (true) {
    if (rebuilding.exchange(true)) return;  // the running pass sees the wish and builds again
    rebuild_wanted.exchange(false);
    rebuild_pass();
    rebuilding.exchange(false);
    if (!rebuild_wanted.load()) return;
  }
}

void Shared::rebuild_pass() {
  std::optional<project::ProjectSpec> document;
  if (auto stored = project.lock()) document = **stored;
  if (!document) return;
  const auto started = generation.fetch_add(1);
  const auto sound_now = sound->get();
  project::Routing lanes_routed;
  if (auto route = routing.lock()) lanes_routed = **route;
  auto player = std::make_unique<project::ProjectPlayer>(
      project::ProjectPlayer::build(*document, *media, sound_now.font, sound_now.rate, lanes_routed));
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
  hello_generation->fetch_add(1);
}

void Shared::send_unsent_player() {
  auto ring = updates.lock();
  if (!ring) return;
  if (auto unsent = unsent_player.lock()) push_unsent(**ring, **unsent);
}

}  // namespace native_engine::server
