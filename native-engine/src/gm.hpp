// gm: the engine's General MIDI player, one SoundFont synthesizer played on one MIDI channel with
// a set of the keys it holds, mixing its stereo output into buffers of any channel count.
//
// Threads: built off the audio thread; then used by one thread at a time (the audio thread or an
// offline render). Rendering and note calls allocate nothing.
//
// The synthesizer is not connected yet: a player keeps its channel and held keys but adds no sound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace keldra {
class SoundFont;
}

namespace native_engine::gm {

class GmPlayer {
public:
  // A player for the bank at the sample rate, or "The SoundFont does not play: {}".
  static std::expected<GmPlayer, std::string> create(std::shared_ptr<const keldra::SoundFont> font,
                                                     std::uint32_t sample_rate);

  // Adds the next frames into an interleaved buffer of `channels` channels.
  void render_add(std::span<float> out, std::size_t channels, float gain) noexcept;
  // One message from a MIDI input, played on the player's channel.
  void handle_midi(std::span<const std::uint8_t> bytes) noexcept;
  void note_on(std::uint8_t key, std::uint8_t velocity) noexcept;
  void note_off(std::uint8_t key) noexcept;
  // Ends every voice, clears the held keys, takes channel 9 for bank 128 (else 0), selects the program.
  void set_program(std::uint8_t program, std::uint16_t bank) noexcept;
  void all_notes_off() noexcept;

  std::int32_t channel() const noexcept { return channel_; }
  // Bit k of word k / 64 is set while key k is held.
  const std::array<std::uint64_t, 2>& held() const noexcept { return held_; }

private:
  GmPlayer(std::shared_ptr<const keldra::SoundFont> font, std::uint32_t sample_rate);
  void mark(std::uint8_t key, bool held) noexcept;

  std::shared_ptr<const keldra::SoundFont> font_;
  std::uint32_t sample_rate_;
  std::array<std::uint64_t, 2> held_{};
  std::int32_t channel_ = 0;
};

}  // namespace native_engine::gm
