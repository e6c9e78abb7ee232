/*
 * Keeps track of the keys held on one MIDI channel, as a bit set of two 64-bit words. Raw MIDI
 * messages and direct note calls both end in the same marking step, while a program change or an
 * all-notes-off clears the whole set. The factory checks the sample rate before it builds a
 * player.
 */
#include "gm.hpp"

#include "text.hpp"

namespace native_engine::gm {

GmPlayer::GmPlayer(std::shared_ptr<const keldra::SoundFont> font, std::uint32_t sample_rate)
    : font_(std::move(font)), sample_rate_(sample_rate) {}

std::expected<GmPlayer, std::string> GmPlayer::create(std::shared_ptr<const keldra::SoundFont> font,
                                                      std::uint32_t sample_rate) {
  if (sample_rate < 16000 || sample_rate > 192000)
    return std::unexpected(text::fill(
        "The SoundFont does not play: {}",
        text::fill("the sample rate must be between 16000 and 192000, but was {}", sample_rate)));
  return GmPlayer(std::move(font), sample_rate);
}

void GmPlayer::render_add(std::span<float>, std::size_t, float) noexcept {}

void GmPlayer::handle_midi(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 2) return;
  // The low four bits name the channel and are dropped, so 0x93 is handled like 0x90.
  const std::uint8_t command = bytes[0] & 0xF0;
  const std::uint8_t data1 = bytes[1];
  const std::uint8_t data2 = bytes.size() > 2 ? bytes[2] : 0;
  // By the MIDI standard a note-on with velocity 0 is a note-off: 0x90, 60, 0 releases key 60.
  if (command == 0x90 && data2 > 0) mark(data1, true);
  else if (command == 0x80 || command == 0x90) mark(data1, false);
  else if (command == 0xB0 && (data1 == 120 || data1 == 123)) held_ = {};
}

void GmPlayer::note_on(std::uint8_t key, std::uint8_t) noexcept { mark(key, true); }
void GmPlayer::note_off(std::uint8_t key) noexcept { mark(key, false); }

void GmPlayer::set_program(std::uint8_t, std::uint16_t bank) noexcept {
  held_ = {};
  channel_ = bank == 128 ? 9 : 0;
}

void GmPlayer::all_notes_off() noexcept { held_ = {}; }

void GmPlayer::mark(std::uint8_t key, bool held) noexcept {
  // A larger key would index past the two words. Key 69 is bit 5 of word 1.
  if (key > 127) return;
  const std::uint64_t bit = std::uint64_t{1} << (key % 64);
  if (held) held_[key / 64] |= bit;
  else held_[key / 64] &= ~bit;
}

}  // namespace native_engine::gm
