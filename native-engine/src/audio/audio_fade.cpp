// Players taken away while they sound, fading out on the audio thread before they are handed back
// for freeing: a cleared project's, and the one a rebuilt player replaces (which fades in over it).
#include <algorithm>

#include "audio/audio_render_steps.hpp"

namespace native_engine::audio::render_steps {
namespace {

using FadingPlayer = AudioState::FadingPlayer;

// A free slot, else the quietest player's, retired at once to make room (after the earlier fades
// have run the longest, it is the least heard).
FadingPlayer& free_slot(AudioState& state) noexcept {
  auto free = std::find_if(state.fading.begin(), state.fading.end(),
                           [](const FadingPlayer& slot) { return slot.player == nullptr; });
  if (free != state.fading.end()) return *free;
  auto quietest = std::min_element(
      state.fading.begin(), state.fading.end(),
      [](const FadingPlayer& a, const FadingPlayer& b) { return a.player->volume.current < b.player->volume.current; });
  retire(state, project::Retired{project::Retired::Player{std::move(quietest->player)}});
  return *quietest;
}

}  // namespace

void fade_out(AudioState& state, std::unique_ptr<project::ProjectPlayer> player) noexcept {
  if (!player) return;
  const bool stopping = player->stopping();
  FadingPlayer& slot = free_slot(state);
  slot.position = stopping ? state.stop_position : state.position;
  slot.plays = state.playing || stopping;  // notes and clips go on sounding under the fade
  player->fade_out_rt(state.rate);
  slot.player = std::move(player);
}

void fade_out_player(AudioState& state) noexcept { fade_out(state, std::move(state.player)); }

void render_fading(AudioState& state, std::span<float> out, std::size_t channels, std::size_t frames,
                   std::uint32_t rate) noexcept {
  for (FadingPlayer& slot : state.fading) {
    if (!slot.player) continue;
    slot.player->render(out, channels, slot.position, rate, 0.0f, slot.plays);
    if (slot.plays) slot.position += static_cast<double>(frames) / rate;
    // Without room it renders on in silence until the backlog drains: never freed here.
    if (slot.player->faded() && state.retired_backlog.room() > 0)
      retire(state, project::Retired{project::Retired::Player{std::move(slot.player)}});
  }
}

void retire_fading(AudioState& state) noexcept {
  for (FadingPlayer& slot : state.fading)
    if (slot.player && state.retired_backlog.room() > 0)
      retire(state, project::Retired{project::Retired::Player{std::move(slot.player)}});
}

}  // namespace native_engine::audio::render_steps
