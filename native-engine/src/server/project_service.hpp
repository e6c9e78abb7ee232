// project_service: the stored project and the player built from it. setProject (a whole new player,
// or only the changed lanes' note lists when nothing but notes moved), setMix, clearProject, the
// single-flight rebuild that hands new players to the audio thread through the update ring, and
// the plug-in controls of the player that was last handed over.
//
// Threads: any but the audio thread; `rebuild` on the blocking pool. Its locks nest as the
// engine's lock table says (server.hpp, at `Shared`): document -> updates -> unsent_player ->
// routing, document -> the command ring, updates -> controls; the project generation moves only
// under `updates`, and nothing it frees goes while one of its locks is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/spsc_ring.hpp"
#include "media/media.hpp"
#include "plugins/plugins.hpp"
#include "project/document/project.hpp"
#include "project/player/project_player.hpp"
#include "protocol/protocol.hpp"
#include "server/audio_link.hpp"
#include "server/handled.hpp"
#include "server/pages.hpp"

namespace native_engine::server {

// Told on the building thread once a player is built and before its hand-over takes any lock. A
// build takes long and holds no lock, so a clearProject or a setMix may land right there, and the
// hand-over's checks (the generation, the mix brought up to date) exist for that moment; a test
// gives one to put a message into it at will rather than by chance. The program gives none.
class BuildWatch {
public:
  virtual ~BuildWatch() = default;
  // Blocking pool; may block the build for as long as it likes.
  virtual void built() = 0;
};

class ProjectService {
public:
  // `memory`: the bytes a player may hold, as estimated before it is built. `watch`: none in the
  // program.
  ProjectService(AudioLink& audio, Pages& pages, std::shared_ptr<media::MediaLibrary> media,
                 RingProducer<project::ProjectUpdate> updates, std::size_t memory,
                 std::shared_ptr<BuildWatch> watch = nullptr);

  // Why a player of the document at the output's rate would hold more than the engine gives a
  // project, or none. Asked before a document is taken; the stored one stays when it answers.
  std::optional<std::string> too_large(const project::ProjectSpec& document) const;
  // The bytes a project's player may hold.
  std::size_t memory() const noexcept { return memory_; }
  // The estimated bytes of every player alive now: the one that plays, those fading out or
  // waiting to be freed, one waiting for the ring, one being built.
  std::size_t players_bytes() const noexcept { return players_->load(); }
  // What the players alive may take together before a build waits for freed ones: half the
  // project's bytes again, so that an edit is built while the project that plays goes on.
  std::size_t players_bound() const noexcept;

  Handled set_project(project::ProjectSpec document);
  // Live mix changes. A plug-in state that a page sent is handed to its plug-in after the
  // document lock is let go, so no plug-in call waits under an engine lock.
  Handled set_mix(protocol::ClientMessage::SetMix mix);
  // The live or the monitored lane, by id (none: no lane).
  Handled set_routed_lane(bool live, std::optional<std::string> lane);
  Handled clear();
  // Builds a player from the stored project and hands it to the audio thread, one build at a
  // time: a request during a build makes the building thread build once more, and returns at
  // once. Blocking-pool threads only; blocks for as long as a build takes.
  void rebuild();
  // One build of `rebuild`: the stored document's player, dropped when a clearProject came during
  // the build, else handed on. Only `rebuild` calls it.
  void rebuild_pass();
  // Hands the player that waits in `unsent_player` to the audio thread when the update ring has
  // room; `publish` calls it every tick.
  void send_unsent_player();
  // Hands an update other than a player (a General MIDI player) to the audio thread; false when
  // the ring is full or its lock is broken.
  bool push_update(project::ProjectUpdate& update);

  std::expected<std::shared_ptr<plugins::PluginControl>, std::string> plugin_control(std::string_view key);

  Guarded<std::optional<project::ProjectSpec>> document;
  Guarded<RingProducer<project::ProjectUpdate>> updates;
  // The newest built player that the full update ring could not take yet; taken only while the
  // `updates` lock is held, so that it reaches the ring before any later update.
  Guarded<std::unique_ptr<project::ProjectPlayer>> unsent_player;
  Guarded<project::Routing> routing;  // the live and monitor lanes, by id
  using Controls = std::map<std::string, std::shared_ptr<plugins::PluginControl>>;
  Guarded<Controls> controls;
  Guarded<std::map<std::string, std::string>> plugin_states;  // key -> base64 state

  // The stored project's layout: moves, under the document lock, whenever its lanes, buses or
  // insert chains may have changed place. Commands that name places carry it, and so does every
  // player built, so the audio thread can drop a command made for another layout.
  std::uint32_t layout = 0;
  std::atomic<std::uint64_t> owner{0};       // the page that owns the project; 0 = none
  std::atomic<std::uint64_t> generation{0};  // the project generation
  std::atomic<std::uint64_t> missing{0};     // clips the last accepted build could not find
  std::atomic<bool> rebuilding{false};
  std::atomic<bool> rebuild_wanted{false};

private:
  // Brings a target's stored insert list (changed in place) to the new one: live settings when
  // the chain keeps its shape (false), else the whole list, which a rebuild must bring (true).
  // Only what was queued is stored. Caller holds the document lock.
  // Plug-in states that arrived, by insert id, are added to `restores`.
  std::expected<bool, std::string> set_inserts(synth::Command::InsertTarget target,
                                               std::vector<effects::InsertSpec>& stored,
                                               std::vector<effects::InsertSpec> next,
                                               std::vector<std::pair<std::string, std::string>>& restores);
  // The changes of `set_mix` under the document lock; what is left to hand to plug-ins goes to
  // `restores`.
  Handled set_mix_locked(protocol::ClientMessage::SetMix mix, std::vector<std::pair<std::string, std::string>>& restores);
  // Hands a plug-in insert the state that a page sent, unless it is the state cached for that
  // key; one standard-error line when the plug-in refuses it. Called with no engine lock held.
  void restore_plugin_state(const std::string& key, const std::string& state);
  // Brings a built player to the stored project's mix and lanes when it was built for the stored
  // layout, and gives it the layout it was built for. Caller holds the document lock.
  void bring_up_to_date(project::ProjectPlayer& player, const std::optional<project::ProjectSpec>& stored);
  // Waits, up to a bound, while a build of `needs` bytes would take the players alive past
  // `players_bound` and the output renders (only a running output hands back what it was given),
  // letting the player that plays go first when that is still too much; false when the build is
  // no longer wanted (a clear, or a newer document that the next pass builds instead).
  bool wait_for_room(std::size_t needs, std::uint64_t started);

  AudioLink& audio_;
  Pages& pages_;
  std::shared_ptr<media::MediaLibrary> media_;
  const std::size_t memory_;
  const std::shared_ptr<BuildWatch> watch_;
  const std::shared_ptr<project::PlayerTotal> players_ = std::make_shared<project::PlayerTotal>(0);
  // The estimate of the newest player handed to the audio thread (0 after a clear): what of
  // `players_` is not let go of. Written under the `updates` lock.
  std::atomic<std::size_t> handed_{0};
};

}  // namespace native_engine::server
