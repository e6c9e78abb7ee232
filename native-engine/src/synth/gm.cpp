/*
 * Live notes, raw MIDI bytes and program choices all reach one synthesizer on the channel that
 * `set_program` last picked, and a 128-bit set mirrors which keys are down. The set is kept here
 * beside the synthesizer's own voices, so whatever starts or ends notes through this class has to
 * update both. Rendering pulls stereo blocks into two scratch buffers and adds them to the
 * caller's samples, so several players can share one output buffer.
 */
#include "synth/gm.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/text.hpp"

namespace native_engine::gm {
namespace {

// MIDI channel 10 counted from zero, the General MIDI percussion channel.
constexpr std::int32_t drum_channel = 9;
constexpr std::uint16_t drum_bank = 128;

keldra::SynthesizerSettings settings_for(std::uint32_t sample_rate) {
  keldra::SynthesizerSettings settings;
  // Rates beyond 32 bits signed are refused like any other rate out of range.
  settings.sample_rate = static_cast<std::int32_t>(
      std::min<std::uint32_t>(sample_rate, std::numeric_limits<std::int32_t>::max()));
  settings.block_size = 64;
  settings.maximum_polyphony = 128;
  settings.enable_reverb_and_chorus = true;
  return settings;
}

}  // namespace

// The scratch buffers get their full size here, so `render_add` never has to allocate.
GmPlayer::GmPlayer(std::unique_ptr<keldra::Synthesizer> synth)
    : synth_(std::move(synth)), left_(render_frames, 0.0f), right_(render_frames, 0.0f) {
  synth_->set_master_volume(1.0f);
}

std::expected<GmPlayer, std::string> GmPlayer::create(std::shared_ptr<const keldra::SoundFont> font,
                                                      std::uint32_t sample_rate) {
  auto synth = keldra::Synthesizer::create(std::move(font), settings_for(sample_rate));
  if (!synth) return std::unexpected(text::fill("The SoundFont does not play: {}", synth.error().text()));
  return GmPlayer(std::move(*synth));
}

// Works in passes of at most `render_frames`: 2400 samples in 2 channels are 1200 frames, rendered
// as 512, 512 and 176.
void GmPlayer::render_add(std::span<float> out, std::size_t channels, float gain) noexcept {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  std::size_t frames_left = out.size() / c;
  float* sample = out.data();
  while (frames_left > 0) {
    const std::size_t frames = std::min(frames_left, render_frames);
    const std::span<float> left = std::span(left_).first(frames), right = std::span(right_).first(frames);
    synth_->render(left, right);
    if (c == 1) {
      for (std::size_t i = 0; i < frames; ++i) sample[i] += (left[i] + right[i]) * 0.5f * gain;
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        sample[i * c] += left[i] * gain;
        sample[i * c + 1] += right[i] * gain;
      }
    }
    sample += frames * c;
    frames_left -= frames;
  }
}

void GmPlayer::handle_midi(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < 2) return;
  const std::uint8_t command = bytes[0] & 0xF0;
  const std::uint8_t data1 = bytes[1];
  // A missing third byte reads as 0, so a two-byte note-on counts as a release.
  const std::uint8_t data2 = bytes.size() > 2 ? bytes[2] : 0;
  // The program is the page's choice; a keyboard's program buttons do not change it.
  if (command == 0xC0) return;
  synth_->process_midi_message(channel_, command, data1, data2);
  if (command == 0x90 && data2 > 0) mark(data1, true);
  else if (command == 0x80 || command == 0x90) mark(data1, false);
  else if (command == 0xB0 && (data1 == 120 || data1 == 123)) held_ = {};
}

void GmPlayer::note_on(std::uint8_t key, std::uint8_t velocity) noexcept {
  synth_->note_on(channel_, key, velocity);
  mark(key, true);
}

void GmPlayer::note_off(std::uint8_t key) noexcept {
  synth_->note_off(channel_, key);
  mark(key, false);
}

void GmPlayer::set_program(std::uint8_t program, std::uint16_t bank) noexcept {
  // Must come before the channel changes: a later `note_off` goes to the new channel and could not
  // end a note begun on the old one.
  all_notes_off();
  channel_ = bank == drum_bank ? drum_channel : 0;
  synth_->process_midi_message(channel_, 0xC0, std::min<std::uint8_t>(program, 127), 0);
}

void GmPlayer::all_notes_off() noexcept {
  synth_->note_off_all(keldra::NoteOffMode::immediate);
  held_ = {};
}

std::size_t GmPlayer::held_count() const noexcept {
  return static_cast<std::size_t>(std::popcount(held_[0]) + std::popcount(held_[1]));
}

void GmPlayer::mark(std::uint8_t key, bool held) noexcept {
  // A byte above 127 would index past the two words; key 69 is bit 5 of word 1.
  if (key > 127) return;
  const std::uint64_t bit = std::uint64_t{1} << (key % 64);
  if (held) held_[key / 64] |= bit;
  else held_[key / 64] &= ~bit;
}

}  // namespace native_engine::gm
