// The render callback's intake of what the control side built for it: new players, note lists and
// General MIDI players.
#include "audio/audio_render_steps.hpp"

namespace native_engine::audio::render_steps {
namespace {

// An update may displace one item, and a later ClearProject of the same buffer one more.
constexpr std::size_t backlog_room_per_update = 2;

}  // namespace

// New players and replacement note lists. While the retired ring is full the displaced items wait
// in the backlog, and no more updates are taken until it has room again.
void take_updates(AudioState& state) noexcept {
  state.retired_backlog.flush(state.retired);
  while (state.retired_backlog.room() >= backlog_room_per_update) {
    auto update = state.updates.try_pop();
    if (!update) return;
    if (auto* fresh = std::get_if<project::ProjectUpdate::Player>(&update->kind)) {
      if (state.playing && fresh->player) fresh->player->start(state.position);
      // One that sounds fades out while the new one's lanes fade in: an edit is not heard as a gap.
      const bool sounds = state.player && (state.playing || state.player->stopping());
      if (fresh->player && state.player) fresh->player->volume.current = state.player->volume.current;
      std::swap(state.player, fresh->player);
      if (fresh->player && sounds) fade_out(state, std::move(fresh->player));
      else if (fresh->player) retire(state, project::Retired{project::Retired::Player{std::move(fresh->player)}});
    } else if (auto* notes = std::get_if<project::ProjectUpdate::Notes>(&update->kind)) {
      project::NoteList spent = std::move(notes->notes);
      if (state.player) spent = state.player->replace_notes(notes->lane, std::move(spent), state.position).retired;
      if (spent.holds_memory()) retire(state, project::Retired{project::Retired::Notes{std::move(spent)}});
    } else if (auto* gm = std::get_if<project::ProjectUpdate::Gm>(&update->kind)) {
      state.install_font(*gm);
      if (gm->player || gm->font)
        retire(state, project::Retired{project::Retired::Gm{std::move(gm->player), std::move(gm->font)}});
    }
  }
}

}  // namespace native_engine::audio::render_steps
