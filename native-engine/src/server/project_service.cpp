// The stored project and its player: setProject (a whole new player, or only the changed lanes'
// note lists when nothing but notes moved), clearProject, and the single-flight rebuild that hands
// new players to the audio thread through the update ring.
#include "server/project_service.hpp"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "base/log.hpp"
#include "device/audio_device.hpp"
#include "project/document/project_diff.hpp"
#include "project/player/player_memory.hpp"

namespace native_engine::server {
namespace {

using project::ProjectUpdate;

// Pushes every changed lane's new note list, in order; false when the lock is broken or the ring
// filled up (the lists pushed before stay queued).
bool push_note_lists(std::optional<Guarded<RingProducer<ProjectUpdate>>::Access> ring,
                     const std::vector<std::size_t>& lanes, const project::ProjectSpec& next) {
  if (!ring) return false;
  for (const auto lane : lanes) {
    ProjectUpdate update{ProjectUpdate::Notes{project::NoteList(project::note_events(next.lanes[lane].notes)), lane}};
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

// How long a build waits for the players let go of to be freed: a fade and a few ticks of
// `publish`, which frees them, with room for a loaded machine; then, with the one that plays let
// go too, as long again.
constexpr auto room_patience = std::chrono::seconds(2);
constexpr auto room_poll = std::chrono::milliseconds(5);
// An output whose last callback is older than this renders nothing now: the players it was
// handed stay until one opens again, and waiting for them frees nothing.
constexpr std::uint64_t rendering_within_ms = 500;

bool output_renders() noexcept {
  const auto now = audio::clock_ms::since_start(std::chrono::steady_clock::now());
  const auto last = audio::LAST_CALLBACK_MS.load();
  return last != 0 && now >= last && now - last < rendering_within_ms;
}

}  // namespace

ProjectService::ProjectService(AudioLink& audio, Pages& pages, std::shared_ptr<media::MediaLibrary> media,
                               RingProducer<ProjectUpdate> ring, std::size_t memory, std::shared_ptr<BuildWatch> watch)
    : updates(std::move(ring)), audio_(audio), pages_(pages), media_(std::move(media)), memory_(memory),
      watch_(std::move(watch)) {}

std::optional<std::string> ProjectService::too_large(const project::ProjectSpec& document) const {
  auto fits = project::fits_player_budget(document, audio_.sound->get().rate, memory_);
  if (fits) return std::nullopt;
  return std::move(fits.error());
}

std::size_t ProjectService::players_bound() const noexcept {
  const std::size_t half = memory_ / 2;
  return memory_ > std::numeric_limits<std::size_t>::max() - half ? std::numeric_limits<std::size_t>::max() : memory_ + half;
}

bool ProjectService::wait_for_room(std::size_t needs, std::uint64_t started) {
  const auto fits = [&] {
    const auto held = players_->load();
    return needs <= players_bound() && held <= players_bound() - needs;
  };
  // Players let go of: all but the newest handed over, which stays until a newer one replaces it.
  const auto let_go = [&] {
    const auto held = players_->load();
    const auto newest = handed_.load();
    return held > newest ? held - newest : 0;
  };
  // False once the build is no longer wanted (a clear, or a newer document the next pass builds).
  const auto wait = [&] {
    const auto deadline = std::chrono::steady_clock::now() + room_patience;
    while (!fits() && let_go() > 0 && output_renders() && std::chrono::steady_clock::now() < deadline) {
      if (generation.load() != started + 1 || rebuild_wanted.load()) return false;
      std::this_thread::sleep_for(room_poll);
    }
    return generation.load() == started + 1;
  };
  if (!wait()) return false;
  if (fits() || !output_renders()) return true;
  // What is still held is the player that plays (and one waiting for the ring): a project that
  // large cannot be built beside it, so it goes first and the transport runs on in silence until
  // the new player takes over.
  std::unique_ptr<project::ProjectPlayer> dropped;  // freed once the locks are let go
  {
    auto ring = updates.lock();
    if (!ring || generation.load() != started + 1) return false;
    if (auto unsent = unsent_player.lock()) dropped = std::move(**unsent);
    if ((*ring)->try_push(ProjectUpdate{ProjectUpdate::Player{nullptr}})) handed_.store(0);
    else log::failure("server", "The update ring is full — the project is built beside the one that plays");
  }
  dropped.reset();
  if (!wait()) return false;
  // Past the patience the build goes on all the same: a project that fits is always built.
  if (!fits() && output_renders())
    log::failure("server", "The players let go of were not freed in time — the project is built beside them");
  return true;
}

Handled ProjectService::clear() {
  // What the clear lets go of is freed on return, once no lock is held.
  std::unique_ptr<project::ProjectPlayer> unsent_now;
  Controls controls_now;
  if (auto stored = document.lock()) {
    (*stored)->reset();
    ++layout;
  }
  if (auto ring = updates.lock()) {
    generation.fetch_add(1);  // a build under way drops its player (it checks under this lock)
    if (auto unsent = unsent_player.lock()) unsent_now = std::move(**unsent);  // it must not arrive after the clear
  } else {
    generation.fetch_add(1);
  }
  handed_.store(0);  // the player that plays is let go of
  if (auto map = controls.lock()) controls_now = std::exchange(**map, {});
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
  ++layout;  // lanes may have moved: commands made from now on are for the next player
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
  std::uint32_t built_for = 0;
  if (auto stored = document.lock()) {
    stored_now = **stored;
    built_for = layout;
  }
  if (!stored_now) return;
  std::uint64_t started = 0;
  {
    auto ring = updates.lock();
    if (!ring) return;  // a broken ring lock: no player could go out
    started = generation.fetch_add(1);
  }
  const auto sound_now = audio_.sound->get();
  // The document fitted at the rate it was taken at; at a higher one the player that plays stays.
  if (auto fits = project::fits_player_budget(*stored_now, sound_now.rate, memory_); !fits) {
    log::failure("server", text::fill("{} — the project is not built again", fits.error()));
    return;
  }
  // Counted from before the build starts, as the estimate covers the build's peak.
  const auto needs = project::player_bytes(*stored_now, sound_now.rate);
  if (!wait_for_room(needs, started)) return;
  project::PlayerCharge charge(players_, needs);
  project::Routing lanes_routed;
  if (auto route = routing.lock()) lanes_routed = **route;
  auto player = std::make_unique<project::ProjectPlayer>(
      project::ProjectPlayer::build(*stored_now, *media_, sound_now.font, sound_now.rate, lanes_routed));
  player->charge = std::move(charge);
  player->layout = built_for;
  if (watch_) watch_->built();
  const std::size_t missing_clips = player->missing;
  Controls fresh;
  for (auto& [key, control] : player->plugin_controls()) fresh[key] = std::move(control);
  // What the hand-over lets go of (a player that never left, the last player's controls, this
  // player when it is dropped) is freed on return, once no lock is held: a plug-in's teardown
  // waits for the main thread, which takes these locks for its status polls.
  std::unique_ptr<project::ProjectPlayer> replaced;
  Controls old_controls;
  {
    // Held while the player goes out, so a setMix is either in the player or sent after it.
    auto stored = document.lock();
    if (!stored) return;
    auto ring = updates.lock();
    if (!ring) return;
    // Checked under the lock that `clear_project` takes after it moves the generation, so a clear
    // either drops this player here or queues its own clear behind it.
    if (generation.load() != started + 1) return;  // cleared during the build: the player goes
    bring_up_to_date(*player, **stored);
    handed_.store(needs);
    if (auto unsent = unsent_player.lock()) {
      replaced = std::exchange(**unsent, std::move(player));  // the newest build replaces one that never left
      push_unsent(**ring, **unsent);
    } else {
      ProjectUpdate update{ProjectUpdate::Player{std::move(player)}};
      if (!(*ring)->try_push(std::move(update))) player = std::move(std::get<ProjectUpdate::Player>(update.kind).player);
    }
    // Still inside the hand-over, so that a clear that comes after it also empties these.
    missing.store(missing_clips);
    if (auto map = controls.lock()) old_controls = std::exchange(**map, std::move(fresh));
  }
  pages_.changed();
}

void ProjectService::send_unsent_player() {
  if (!holds_unsent_player(unsent_player)) return;  // the common case takes no document lock
  auto stored = document.lock();
  if (!stored) return;
  auto ring = updates.lock();
  if (!ring || (*ring)->size() >= (*ring)->capacity()) return;
  auto unsent = unsent_player.lock();
  if (!unsent || !**unsent) return;
  bring_up_to_date(***unsent, **stored);
  push_unsent(**ring, **unsent);
}

void ProjectService::bring_up_to_date(project::ProjectPlayer& player, const std::optional<project::ProjectSpec>& stored) {
  if (!stored || player.layout != layout) return;  // a newer build follows with the newer layout
  project::Routing routed;
  if (auto route = routing.lock()) routed = **route;
  player.apply_mix(*stored, routed);
}

bool ProjectService::push_update(ProjectUpdate& update) {
  auto ring = updates.lock();
  return ring && (*ring)->try_push(std::move(update));
}

Handled ProjectService::set_routed_lane(bool live, std::optional<std::string> lane) {
  // A broken project lock finds no lane, yet the command still goes (nobody can move the layout
  // then): the live lane must never be stuck on an old one.
  auto stored = document.lock();
  std::optional<std::uint16_t> index;
  if (stored && lane && **stored) {
    const auto found = (**stored)->lane_index(*lane);
    if (found && *found <= 0xFFFF) index = static_cast<std::uint16_t>(*found);
  }
  if (auto route = routing.lock()) (live ? (*route)->live_lane : (*route)->monitor_lane) = std::move(lane);
  const auto sent = live ? audio_.command({synth::Command::SetLiveLane{index, layout}})
                         : audio_.command({synth::Command::SetMonitorLane{index, layout}});
  if (!sent) return {sent.error(), false};
  return {};
}

std::expected<std::shared_ptr<plugins::PluginControl>, std::string> ProjectService::plugin_control(
    std::string_view key) {
  auto map = controls.lock();
  if (map) {
    if (auto found = (*map)->find(std::string(key)); found != (*map)->end()) return found->second;
  }
  return std::unexpected(text::fill("No plugin {} in the project", text::echo(key)));
}

}  // namespace native_engine::server
