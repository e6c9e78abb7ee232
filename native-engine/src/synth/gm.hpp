// gm: the engine's General MIDI player, one SoundFont synthesizer (keldra) played on one MIDI
// channel with a set of the keys it holds, mixing its stereo output into buffers of any channel
// count. The audio state keeps one live player; every General MIDI lane of a project has its own.
//
// Threads: built off the audio thread (`create` allocates everything the player will use); then
// used by one thread at a time (the audio thread or an offline render). Rendering and every note
// or MIDI call allocate nothing, lock nothing and never fail. The bank is shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "synthesizer.hpp"

namespace native_engine::gm {

class GmPlayer {
public:
  // Frames rendered by the synthesizer at a time; longer buffers are worked through in pieces.
  static constexpr std::size_t render_frames = 512;

  // A player for the bank at the sample rate (block size 64, 128 voices, reverb and chorus on,
  // master volume 1.0), or "The SoundFont does not play: {}" with the synthesizer's text, which
  // happens only for a rate outside 16000 to 192000 Hz. Control side; allocates.
  static std::expected<GmPlayer, std::string> create(std::shared_ptr<const keldra::SoundFont> font,
                                                     std::uint32_t sample_rate);

  // Adds the next frames into the interleaved `out` of `channels` channels (0 counts as 1): left
  // and right times `gain` into the first two channels, or their average into a mono buffer;
  // further channels and a trailing partial frame are left as they are.
  void render_add(std::span<float> out, std::size_t channels, float gain) noexcept;
  // One message from a MIDI input, played on the player's channel whatever channel it names.
  // Fewer than 2 bytes and program changes are ignored.
  void handle_midi(std::span<const std::uint8_t> bytes) noexcept;
  // The key is marked held even at velocity 0.
  void note_on(std::uint8_t key, std::uint8_t velocity) noexcept;
  void note_off(std::uint8_t key) noexcept;
  // Ends every voice at once, clears the held keys, takes channel 9 for bank 128 (else 0) and
  // sends program min(program, 127) on it.
  void set_program(std::uint8_t program, std::uint16_t bank) noexcept;
  // Ends every voice at once and clears the held keys.
  void all_notes_off() noexcept;

  std::int32_t channel() const noexcept { return channel_; }
  // Bit k of word k / 64 is set while key k (mod 64) is held.
  const std::array<std::uint64_t, 2>& held() const noexcept { return held_; }
  // How many keys are held.
  std::size_t held_count() const noexcept;

  // The synthesizer itself, for callers that play it directly; lives as long as the player.
  keldra::Synthesizer& synthesizer() noexcept { return *synth_; }
  const keldra::Synthesizer& synthesizer() const noexcept { return *synth_; }

private:
  explicit GmPlayer(std::unique_ptr<keldra::Synthesizer> synth);
  void mark(std::uint8_t key, bool held) noexcept;

  std::unique_ptr<keldra::Synthesizer> synth_;
  std::vector<float> left_, right_;  // render_frames each
  std::array<std::uint64_t, 2> held_{};
  std::int32_t channel_ = 0;
};

}  // namespace native_engine::gm
