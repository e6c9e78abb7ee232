#include "voice_collection.hpp"

#include <utility>

namespace keldra {

VoiceCollection::VoiceCollection(const SynthesizerSettings& settings) {
  voices_.reserve(settings.maximum_polyphony);
  for (std::size_t i = 0; i < settings.maximum_polyphony; ++i) voices_.emplace_back(settings);
}

Voice* VoiceCollection::request_new(const InstrumentRegion& region, std::int32_t channel) noexcept {
  // A new note of an exclusive class (a closing hi-hat, say) cuts every sounding voice of the class
  // on its channel: it takes over the first and silences the rest (an open hi-hat may sound from two
  // unlinked zones). Voices the same note-on started are left alone: the other side of a stereo pair
  // sounds on.
  const std::int32_t exclusive_class = region.generator(generator_type::exclusive_class);
  if (exclusive_class != 0) {
    Voice* taken = nullptr;
    for (Voice& voice : get_active_voices()) {
      if (voice.exclusive_class() != exclusive_class || voice.channel() != channel || voice.note_on() == note_on_)
        continue;
      if (taken == nullptr) taken = &voice;
      else voice.silence_rt();
    }
    if (taken != nullptr) return hand_out(*taken);
  }

  if (active_count_ < voices_.size()) return hand_out(voices_[active_count_++]);
  if (voices_.empty()) return nullptr;

  // Steal the lowest priority; among equals, the oldest.
  Voice* candidate = &voices_[0];
  float lowest = candidate->priority();
  for (Voice& voice : get_active_voices().subspan(1)) {
    const float priority = voice.priority();
    if (priority < lowest || (priority == lowest && voice.voice_length() > candidate->voice_length())) {
      candidate = &voice;
      lowest = priority;
    }
  }
  return hand_out(*candidate);
}

Voice* VoiceCollection::hand_out(Voice& voice) noexcept {
  voice.set_note_on_rt(note_on_);
  return &voice;
}

void VoiceCollection::remove_at_rt(std::size_t index) noexcept {
  if (index >= active_count_) return;
  --active_count_;
  if (index != active_count_) std::swap(voices_[index], voices_[active_count_]);
}

}  // namespace keldra
