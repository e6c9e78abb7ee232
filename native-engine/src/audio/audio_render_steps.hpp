// The steps of the render callback that live in their own files: carrying out one command and
// routing live MIDI. Internal to the audio module; every function runs on the audio thread with
// the state locked, and none waits, allocates or frees.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/audio.hpp"

namespace native_engine::audio::render_steps {

// Hands a dropped player or note list back for freeing off the audio thread.
void retire(AudioState& state, project::Retired item) noexcept;

// A player taken away while it sounds fades out (as a muted lane does) instead of stopping within
// one sample, and is retired once silent. Its master volume glides to silence with the time
// constant at which a new player's lanes glide in from silence, so that the two gains add up to
// the level heard before. With every fading slot taken, the quietest player is retired at once.
void fade_out(AudioState& state, std::unique_ptr<project::ProjectPlayer> player) noexcept;
// A cleared project: the current player fades out.
void fade_out_player(AudioState& state) noexcept;
// Adds the fading players' next `frames` to `out` and retires each once it is silent and the
// backlog has room for it.
void render_fading(AudioState& state, std::span<float> out, std::size_t channels, std::size_t frames,
                   std::uint32_t rate) noexcept;
// Retires every fading player at once, as far as the backlog has room (nothing is heard).
void retire_fading(AudioState& state) noexcept;

// New players and replacement note lists from the update ring. While the retired ring is full
// the displaced items wait in the backlog, and no more updates are taken until it has room again.
void take_updates(AudioState& state) noexcept;

// One command from the command ring. A command that names lanes, buses or inserts is dropped
// unless the current player was built for the project layout it was made for.
void apply_command(AudioState& state, const synth::Command& command) noexcept;
// Every command in the ring, in order. One made for a newer layout than the current player's
// first takes the updates that arrived meanwhile, since its player may be among them.
void apply_commands(AudioState& state) noexcept;
// While no output runs, nothing drains the command ring: the audio host empties it into the state
// without rendering, so that settings take effect and the ring never fills, while note-ons (which
// would otherwise all sound at once when an output opens) are dropped.
void apply_commands_without_output(AudioState& state) noexcept;

// Keys struck by MIDI input in this buffer; a note-off for one of them waits for the next buffer.
struct PressedKeys {
  std::array<std::uint64_t, 2> bits{};
  void add(std::uint8_t key) noexcept { bits[(key & 0x7F) / 64] |= std::uint64_t{1} << (key % 64); }
  bool has(std::uint8_t key) const noexcept { return (bits[(key & 0x7F) / 64] >> (key % 64)) & 1; }
};

// Replays the note-offs held back by the previous buffer, oldest first, and empties the list.
void replay_deferred(AudioState& state) noexcept;

// Takes every pending event of every MIDI input; plays, defers or (MIDI-through off) drops each,
// and pushes a latency record for each note that sounds.
void take_midi_input(AudioState& state, std::chrono::steady_clock::time_point now,
                     std::chrono::nanoseconds output_delay) noexcept;

// One MIDI message to the live instruments; true when it started a note.
bool route_midi(AudioState& state, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace native_engine::audio::render_steps
