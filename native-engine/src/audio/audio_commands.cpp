// The render callback's handling of the pages' commands.
#include <algorithm>
#include <type_traits>
#include <variant>

#include "audio/audio_render_steps.hpp"

namespace native_engine::audio::render_steps {
namespace {

using Command = synth::Command;

// A live note from the page: the live lane's plug-in first, then the General MIDI player or the
// built-in synth, whichever plays live notes now.
void live_note(AudioState& state, const Command& command, std::uint8_t pitch, std::uint8_t velocity) noexcept {
  if (state.player && state.player->live_note(pitch, velocity)) return;
  if (state.use_gm) {
    if (!state.gm) return;  // no General MIDI player to take it
    if (velocity > 0) state.gm->note_on(pitch, velocity);
    else state.gm->note_off(pitch);
    return;
  }
  state.synth.apply(command);
}

float non_negative(float value) noexcept { return value > 0.0f ? value : 0.0f; }  // NaN gives 0

// The project layout a command names places in, for the kinds that name any.
std::optional<std::uint32_t> layout_of(const Command& command) noexcept {
  return std::visit(
      [](const auto& kind) -> std::optional<std::uint32_t> {
        if constexpr (requires { kind.layout; }) return kind.layout;
        else return std::nullopt;
      },
      command.kind);
}

// The player to carry out a command on: none for a command made for another layout.
project::ProjectPlayer* player_for(AudioState& state, const Command& command) noexcept {
  project::ProjectPlayer* player = state.player.get();
  const auto layout = layout_of(command);
  if (player == nullptr || !layout || player->layout == *layout) return player;
  return nullptr;
}

// Whether the command was made for a newer layout than the current player's: its player may be
// waiting in the update ring.
bool made_for_a_newer_player(const AudioState& state, const Command& command) noexcept {
  const auto layout = layout_of(command);
  return layout && (!state.player || state.player->layout < *layout);
}

}  // namespace

void retire(AudioState& state, project::Retired item) noexcept { state.retired_backlog.retire(state.retired, std::move(item)); }

void apply_command(AudioState& state, const Command& command) noexcept {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        auto* player = player_for(state, command);
        if constexpr (std::is_same_v<Kind, Command::NoteOn>) {
          live_note(state, command, kind.pitch, kind.velocity);
        } else if constexpr (std::is_same_v<Kind, Command::NoteOff>) {
          live_note(state, command, kind.pitch, 0);
        } else if constexpr (std::is_same_v<Kind, Command::SetPreset>) {
          if (state.gm) state.gm->all_notes_off();
          state.use_gm = false;
          state.synth.apply(command);
        } else if constexpr (std::is_same_v<Kind, Command::SetVolume>) {
          state.synth.apply(command);
        } else if constexpr (std::is_same_v<Kind, Command::AllNotesOff>) {
          state.all_notes_off();
        } else if constexpr (std::is_same_v<Kind, Command::SetMidiThrough>) {
          if (!kind.enabled) state.all_notes_off();
          state.midi_through = kind.enabled;
        } else if constexpr (std::is_same_v<Kind, Command::UseGm>) {
          state.synth.hard_reset();
          state.use_gm = true;
          state.gm_program = kind.program;
          state.gm_bank = kind.bank;
          if (state.gm) state.gm->set_program(kind.program, kind.bank);
        } else if constexpr (std::is_same_v<Kind, Command::Play>) {
          state.position = kind.position > 0.0 ? kind.position : 0.0;  // NaN starts at 0 as well
          state.playing = true;
          if (player) player->start(state.position);
        } else if constexpr (std::is_same_v<Kind, Command::Stop>) {
          // The sound ends with the fade a clear has, played on from where the transport stopped.
          if (player && state.playing) {
            state.stop_position = state.position;
            player->stop_rt();
          } else if (player && !player->stopping()) {
            player->stop();
          }
          state.playing = false;
        } else if constexpr (std::is_same_v<Kind, Command::ClearProject>) {
          fade_out_player(state);
          state.playing = false;
        } else if constexpr (std::is_same_v<Kind, Command::SetMasterVolume>) {
          state.master = std::min(non_negative(kind.volume), 2.0f);
        } else if constexpr (std::is_same_v<Kind, Command::SetLaneMix>) {
          if (player) player->set_lane_mix(kind.lane, kind.gain, kind.pan, kind.mute, kind.solo);
        } else if constexpr (std::is_same_v<Kind, Command::SetSend>) {
          if (player) player->set_send(kind.lane, kind.bus, non_negative(kind.level));
        } else if constexpr (std::is_same_v<Kind, Command::SetBusReturn>) {
          if (player) player->set_bus_return(kind.bus, non_negative(kind.level));
        } else if constexpr (std::is_same_v<Kind, Command::SetInsert>) {
          if (player) player->set_insert(kind.target, kind.position, kind.settings);
        } else if constexpr (std::is_same_v<Kind, Command::SetLiveLane>) {
          if (player) player->set_live_lane(kind.lane);
        } else if constexpr (std::is_same_v<Kind, Command::SetMonitorLane>) {
          if (player) player->set_monitor_lane(kind.lane);
        }
      },
      command.kind);
}

void apply_commands(AudioState& state) noexcept {
  while (auto command = state.commands.try_pop()) {
    if (made_for_a_newer_player(state, *command)) take_updates(state);
    apply_command(state, *command);
  }
}

void apply_commands_without_output(AudioState& state) noexcept {
  while (auto command = state.commands.try_pop()) {
    if (std::holds_alternative<Command::NoteOn>(command->kind)) continue;  // a note-off still ends a note
    if (made_for_a_newer_player(state, *command)) take_updates(state);
    apply_command(state, *command);
  }
  // No output sounds, so a cleared player has nothing to fade: it goes back at once.
  retire_fading(state);
}

}  // namespace native_engine::audio::render_steps
