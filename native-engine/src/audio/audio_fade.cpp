// A cleared project's player fading out on the audio thread before it is handed back for freeing.
#include "audio/audio_render_steps.hpp"

namespace native_engine::audio::render_steps {

void fade_out_player(AudioState& state) noexcept {
  if (!state.player) return;
  if (state.fading) retire(state, project::Retired{project::Retired::Player{std::move(state.fading)}});
  state.fading = std::move(state.player);
  state.fading_position = state.position;
  state.fading_plays = state.playing;  // notes and clips go on sounding under the fade
  state.fading->fade_out_rt(state.rate);
}

void render_fading(AudioState& state, std::span<float> out, std::size_t channels, std::size_t frames,
                   std::uint32_t rate) noexcept {
  if (!state.fading) return;
  state.fading->render(out, channels, state.fading_position, rate, 0.0f, state.fading_plays);
  if (state.fading_plays) state.fading_position += static_cast<double>(frames) / rate;
  // Without room it renders on in silence until the backlog drains: never freed here.
  if (state.fading->faded() && state.retired_backlog.room() > 0)
    retire(state, project::Retired{project::Retired::Player{std::move(state.fading)}});
}

}  // namespace native_engine::audio::render_steps
