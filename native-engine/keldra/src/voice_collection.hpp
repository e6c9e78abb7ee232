// `VoiceCollection`: the synthesizer's fixed pool of voices. Voices 0 to active count - 1 sound.
// A new note of an exclusive class takes over the class's first voice on its channel and silences
// the class's other voices there (only voices that an earlier note-on started); any other note gets
// a free voice, else the least important sounding voice (stolen).
//
// Threads: created with the synthesizer (all voices and their blocks are allocated then); used by
// the thread that plays the synthesizer, allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "instrument.hpp"
#include "synthesizer_settings.hpp"
#include "voice.hpp"

namespace keldra {

class VoiceCollection {
public:
  explicit VoiceCollection(const SynthesizerSettings& settings);

  // Begins the voices of one note-on: every voice handed out until the next call belongs to it.
  // An exclusive class never takes over a voice of the same note-on (the two sides of a stereo
  // pair often share one).
  void begin_note_on_rt() noexcept { ++note_on_; }
  // The voice to start for `region` on `channel`; none only for a pool without voices. The
  // pointer is valid until the active set next changes.
  Voice* request_new(const InstrumentRegion& region, std::int32_t channel) noexcept;

  std::span<Voice> get_active_voices() noexcept { return std::span(voices_).first(active_count_); }
  std::span<const Voice> get_active_voices() const noexcept { return std::span(voices_).first(active_count_); }
  // Removes the active voice at `index` by swapping it with the last active one.
  void remove_at_rt(std::size_t index) noexcept;
  // Empties the pool at once; nothing fades.
  void clear_rt() noexcept { active_count_ = 0; }

  std::size_t active_count() const noexcept { return active_count_; }
  std::size_t capacity() const noexcept { return voices_.size(); }

private:
  Voice* hand_out(Voice& voice) noexcept;

  std::vector<Voice> voices_;
  std::size_t active_count_ = 0;
  std::uint64_t note_on_ = 1;  // voices start at 0: none belongs to the first note-on
};

}  // namespace keldra
