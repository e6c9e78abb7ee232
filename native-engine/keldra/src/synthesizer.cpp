/*
 * Turns MIDI-style events into voices and mixes those voices into stereo sound. Events change
 * channel state and the active voices at once, but are heard only when render() next needs a fresh
 * block. Each block is made in a fixed order: voices are processed and finished ones removed, the
 * rest are filtered, and then they are mixed with or without chorus and reverb. render() hands
 * blocks out in pieces of any length and keeps its read position between calls.
 */
#include "synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "array_math.hpp"
#include "region_pair.hpp"

namespace keldra {
namespace {

// Used by ramp_rt both as the lowest gain worth mixing and as the smallest gain change worth
// ramping; 0.001 is -60 dB.
constexpr float silent = 0.001f;
constexpr std::int32_t drum_bank = 128;

// The synthesizer's chorus: a 2 ms delay swept by 1.9 ms at 0.4 Hz.
constexpr double chorus_delay = 0.002, chorus_depth = 0.0019, chorus_frequency = 0.4;

// The bank fills the upper 16 bits and the patch the lower: bank 1, patch 5 gives 65541. In bank 0
// the id equals the patch number, which preset_for_rt relies on for its fallback.
std::int32_t preset_id(std::int32_t bank, std::int32_t patch) noexcept {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(bank) << 16) | static_cast<std::uint32_t>(patch));
}

// Expands the indices into one constructor call per channel, so each Channel receives its own
// number.
template <std::size_t... I>
std::array<Channel, sizeof...(I)> make_channels(std::index_sequence<I...>) noexcept {
  return {Channel(static_cast<int>(I))...};
}

// Must pass before a channel number is cast to std::size_t, where -1 would become a huge index.
bool valid_channel(std::int32_t channel) noexcept { return channel >= 0 && channel < Synthesizer::channel_count; }

}  // namespace

Synthesizer::Effects::Effects(std::int32_t sample_rate, std::size_t block_size, bool skip_silence)
    : reverb(sample_rate),
      reverb_input(block_size),
      reverb_output_left(block_size),
      reverb_output_right(block_size),
      chorus(sample_rate, chorus_delay, chorus_depth, chorus_frequency),
      chorus_input_left(block_size),
      chorus_input_right(block_size),
      chorus_output_left(block_size),
      chorus_output_right(block_size),
      skip_silence(skip_silence) {}

// Settings are validated first because the constructor sizes its buffers from them and divides by
// the block size. The bank must not be null, as the constructor reads its presets straight away.
std::expected<std::unique_ptr<Synthesizer>, SynthesizerError> Synthesizer::create(
    std::shared_ptr<const SoundFont> bank, const SynthesizerSettings& settings) {
  if (auto valid = settings.validate(); !valid) return std::unexpected(valid.error());
  return std::unique_ptr<Synthesizer>(new Synthesizer(std::move(bank), settings));
}

// block_read_ starts at the block size, meaning "used up", so the first render() makes a block
// before it copies anything.
Synthesizer::Synthesizer(std::shared_ptr<const SoundFont> bank, const SynthesizerSettings& settings)
    : bank_(std::move(bank)),
      channels_(make_channels(std::make_index_sequence<channel_count>())),
      voices_(settings),
      block_left_(settings.block_size),
      block_right_(settings.block_size),
      block_size_(settings.block_size),
      maximum_polyphony_(settings.maximum_polyphony),
      sample_rate_(settings.sample_rate),
      inverse_block_size_(1.0f / static_cast<float>(settings.block_size)),
      block_read_(settings.block_size) {
  const auto presets = bank_->presets();
  preset_table_.reserve(presets.size());
  std::int32_t smallest = 0;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const std::int32_t id = preset_id(presets[i].bank_number, presets[i].patch_number);
    preset_table_.insert_or_assign(id, i);  // a later preset of the same id wins
    // Finds the preset with the lowest id as the last resort for preset_for_rt; the first one
    // seeds the search. Ids 65536, 5 and 8388608 make index 1 the default.
    if (i == 0 || id < smallest) {
      smallest = id;
      default_preset_ = i;
    }
  }
  // Left empty otherwise, which is what sends render_block_rt to the dry mix.
  if (settings.enable_reverb_and_chorus) effects_.emplace(settings.sample_rate, settings.block_size, settings.skip_silent_effects);
}

// Tries the exact id, then one fallback id, then the default preset, so null comes back only for a
// bank without presets. Bank 8, patch 40 (524328) falls back to 40; bank 128, patch 25 (8388633)
// falls back to 8388608.
const Preset* Synthesizer::preset_for_rt(const Channel& channel) const noexcept {
  const auto presets = bank_->presets();
  if (presets.empty()) return nullptr;
  if (!preset_table_.empty()) {
    if (auto found = preset_table_.find(preset_id(channel.bank_number(), channel.patch_number()));
        found != preset_table_.end())
      return &presets[found->second];
    // A patch missing from its bank plays bank 0's; a missing drum kit plays the standard kit.
    const std::int32_t fallback = channel.bank_number() < drum_bank ? channel.patch_number() : preset_id(drum_bank, 0);
    if (auto found = preset_table_.find(fallback); found != preset_table_.end()) return &presets[found->second];
  }
  return &presets[default_preset_];
}

// Starts one voice for each matching pair of preset region and instrument region, so a single key
// press may start several or none. Velocity 0 is a note-off by MIDI convention.
void Synthesizer::note_on(std::int32_t channel, std::int32_t key, std::int32_t velocity) noexcept {
  if (velocity == 0) {
    note_off(channel, key);
    return;
  }
  if (!valid_channel(channel)) return;
  const Preset* preset = preset_for_rt(channels_[static_cast<std::size_t>(channel)]);
  if (preset == nullptr) return;
  const auto instruments = bank_->instruments();
  voices_.begin_note_on_rt();
  for (const PresetRegion& preset_region : preset->regions) {
    if (!preset_region.contains(key, velocity)) continue;
    // A region pointing outside the instrument list is passed over, and the preset's other regions
    // still play.
    if (preset_region.instrument < 0 || static_cast<std::size_t>(preset_region.instrument) >= instruments.size())
      continue;
    for (const InstrumentRegion& instrument_region : instruments[static_cast<std::size_t>(preset_region.instrument)].regions) {
      if (!instrument_region.contains(key, velocity)) continue;
      const RegionPair pair(preset_region, instrument_region, key, velocity);
      // The request may yield no voice; that pair then stays silent and the loop goes on.
      if (Voice* voice = voices_.request_new(instrument_region, channel)) voice->start(pair, channel, key, velocity);
    }
  }
}

// Releases every matching voice, since one note can own several. They stay in the active list
// until render_block_rt finds them finished.
void Synthesizer::note_off(std::int32_t channel, std::int32_t key) noexcept {
  if (!valid_channel(channel)) return;
  for (Voice& voice : voices_.get_active_voices())
    if (voice.channel() == channel && voice.key() == key) voice.request_release_rt();
}

void Synthesizer::note_off_all(NoteOffMode mode) noexcept {
  if (mode == NoteOffMode::immediate) {
    voices_.clear_rt();
    return;
  }
  for (Voice& voice : voices_.get_active_voices()) voice.request_release_rt();
}

// Voices are not taken out of the list while it is being walked; render_block_rt removes them
// later. The channel needs no range check, because note_on starts no voice on an invalid one and
// such a number matches nothing.
void Synthesizer::note_off_all_channel(std::int32_t channel, NoteOffMode mode) noexcept {
  for (Voice& voice : voices_.get_active_voices()) {
    if (voice.channel() != channel) continue;
    if (mode == NoteOffMode::immediate) voice.silence_rt();
    else voice.request_release_rt();
  }
}

// The command is the status byte with its channel bits cleared: status 0x93 arrives as command
// 0x90 on channel 3.
void Synthesizer::process_midi_message(std::int32_t channel, std::int32_t command, std::int32_t data1,
                                       std::int32_t data2) noexcept {
  if (!valid_channel(channel)) return;
  Channel& state = channels_[static_cast<std::size_t>(channel)];
  switch (command) {
    case 0x80: note_off(channel, data1); break;
    case 0x90: note_on(channel, data1, data2); break;
    case 0xB0:
      // Controllers 120 and 123 act on sounding voices, which the channel state cannot reach, so
      // they are handled here.
      switch (data1) {
        case 120:  // all sound off
          for (Voice& voice : voices_.get_active_voices())
            if (voice.channel() == channel) voice.silence_rt();
          break;
        case 121: reset_all_controllers_channel(channel); break;
        case 123: note_off_all_channel(channel, NoteOffMode::release); break;
        default: state.control_change_rt(data1, data2); break;
      }
      break;
    // Changes only notes started later, since the preset is looked up in note_on.
    case 0xC0: state.set_patch_rt(data1); break;
    case 0xE0: state.set_pitch_bend_rt(data1, data2); break;
    default: break;  // 0xA0 and 0xD0 (aftertouch) and anything else
  }
}

void Synthesizer::reset_all_controllers_channel(std::int32_t channel) noexcept {
  if (valid_channel(channel)) channels_[static_cast<std::size_t>(channel)].reset_all_controllers_rt();
}

// With blocks of 64 frames, a first request for 100 renders two blocks, copies 64 and then 36
// frames, and leaves 28 for the next call. An event arriving in between is therefore not heard in
// those 28. Spans of different lengths are left untouched.
void Synthesizer::render(std::span<float> left, std::span<float> right) noexcept {
  if (left.size() != right.size()) return;
  const std::size_t frames = left.size();
  std::size_t written = 0;
  while (written < frames) {
    if (block_read_ == block_size_) {
      render_block_rt();
      block_read_ = 0;
    }
    const std::size_t count = std::min(block_size_ - block_read_, frames - written);
    std::copy_n(block_left_.begin() + static_cast<std::ptrdiff_t>(block_read_), count, left.begin() + static_cast<std::ptrdiff_t>(written));
    std::copy_n(block_right_.begin() + static_cast<std::ptrdiff_t>(block_read_), count, right.begin() + static_cast<std::ptrdiff_t>(written));
    block_read_ += count;
    written += count;
  }
}

// With a block size of 64, going from 0.2 to 0.5 gives a start of 0.2 and a step of 0.3 / 64,
// about 0.0047 per sample. Going from 0.5 to 0.5005 holds 0.5005, and from 0 to 0.0005 gives zero
// gain.
ArrayMath::Ramp Synthesizer::ramp_rt(float from, float to, std::span<float> destination) const noexcept {
  // A gain that stays below silence adds nothing; one that barely moves holds its final value.
  if (std::max(from, to) < silent) return {destination, 0, 0};
  if (std::abs(to - from) < silent) return {destination, to, 0};
  return {destination, from, (to - from) * inverse_block_size_};
}

void Synthesizer::render_block_rt() noexcept {
  const auto wave_data = bank_->wave_data();
  // The index advances only when a voice is kept. If voice 1 of three ends, place 1 is processed
  // again and the count, read afresh each time, has dropped to two.
  for (std::size_t i = 0; i < voices_.active_count();) {
    if (voices_.get_active_voices()[i].process_unfiltered_rt(wave_data, channels_)) ++i;
    else voices_.remove_at_rt(i);  // the voice swapped into place i is processed next
  }
  // Runs after the removals, on a freshly fetched list, so only surviving voices are filtered, and
  // before the mix, which reads their blocks.
  Voice::filter_rt(voices_.get_active_voices());

  // The mixing functions add to these buffers, so the last block's sound must be cleared first.
  std::fill(block_left_.begin(), block_left_.end(), 0.0f);
  std::fill(block_right_.begin(), block_right_.end(), 0.0f);
  if (!effects_) mix_dry_rt();
  else mix_with_effects_rt(*effects_);
}

// Each gain moves from its previous to its current value across the block, which avoids a jump at
// the block's edge. Master volume is included before ramp_rt, so silence is judged on the level
// that reaches the output.
void Synthesizer::mix_dry_rt() noexcept {
  for (const Voice& voice : voices_.get_active_voices()) {
    const VoiceGains& previous = voice.previous_gains();
    const VoiceGains& current = voice.current_gains();
    ArrayMath::multiply_add_ramps<2>(
        voice.block(), {ramp_rt(previous.left * master_volume_, current.left * master_volume_, block_left_),
                        ramp_rt(previous.right * master_volume_, current.right * master_volume_, block_right_)});
  }
}

void Synthesizer::mix_with_effects_rt(Effects& effects) noexcept {
  // Cleared even when no voice sends anything, because the effects below read these buffers in
  // either case.
  std::fill(effects.chorus_input_left.begin(), effects.chorus_input_left.end(), 0.0f);
  std::fill(effects.chorus_input_right.begin(), effects.chorus_input_right.end(), 0.0f);
  std::fill(effects.reverb_input.begin(), effects.reverb_input.end(), 0.0f);
  const auto voices = voices_.get_active_voices();
  // When no voice sends anything the effects' inputs stay 0 (adding 0 x a sample changes no sum),
  // so the dry mix alone is worked out.
  const bool sends = !effects.skip_silence || std::any_of(voices.begin(), voices.end(), [this](const Voice& voice) {
    const VoiceGains& previous = voice.previous_gains();
    const VoiceGains& current = voice.current_gains();
    // Applies ramp_rt's own silence test, so this check and the real mix agree on what is too
    // quiet. No destination is needed, as only the gains are looked at.
    const auto heard = [this](float from, float to) {
      const ArrayMath::Ramp ramp = ramp_rt(from, to, {});
      return ramp.a != 0 || ramp.step != 0;
    };
    // These products must stay the same as the send gains in the five-way mix below, or a voice
    // that is heard there could be missed here. The reverb takes a single input, hence the sum of
    // left and right.
    return heard(previous.left * previous.chorus, current.left * current.chorus) ||
           heard(previous.right * previous.chorus, current.right * current.chorus) ||
           heard((previous.left + previous.right) * previous.reverb * Reverb::input_gain,
                 (current.left + current.right) * current.reverb * Reverb::input_gain);
  });
  if (!sends) {
    mix_dry_rt();
  } else {
    // Each voice's block goes once into the dry mix, the chorus's input and the reverb's input.
    for (const Voice& voice : voices) {
      const VoiceGains& previous = voice.previous_gains();
      const VoiceGains& current = voice.current_gains();
      // Master volume scales only the two dry ramps. The sends go in without it, because it is
      // applied to the effects' outputs; using it in both places would count it twice.
      ArrayMath::multiply_add_ramps<5>(
          voice.block(),
          {ramp_rt(previous.left * master_volume_, current.left * master_volume_, block_left_),
           ramp_rt(previous.right * master_volume_, current.right * master_volume_, block_right_),
           ramp_rt(previous.left * previous.chorus, current.left * current.chorus, effects.chorus_input_left),
           ramp_rt(previous.right * previous.chorus, current.right * current.chorus, effects.chorus_input_right),
           ramp_rt((previous.left + previous.right) * previous.reverb * Reverb::input_gain,
                   (current.left + current.right) * current.reverb * Reverb::input_gain, effects.reverb_input)});
    }
  }

  // A skipped effect's output would be silence, which adds nothing to the mix.
  bool chorus_sounds = true, reverb_sounds = true;
  // The effects are called even when no voice sends, since a delay or a reverb can still hold
  // sound from earlier blocks.
  if (effects.skip_silence) {
    chorus_sounds = effects.chorus.process_unless_silent(effects.chorus_input_left, effects.chorus_input_right,
                                                         effects.chorus_output_left, effects.chorus_output_right);
  } else {
    effects.chorus.process(effects.chorus_input_left, effects.chorus_input_right, effects.chorus_output_left,
                           effects.chorus_output_right);
  }
  if (chorus_sounds) {
    ArrayMath::multiply_add(master_volume_, effects.chorus_output_left, block_left_);
    ArrayMath::multiply_add(master_volume_, effects.chorus_output_right, block_right_);
  }
  // Decided separately from the chorus, so either effect can be skipped while the other still
  // sounds.
  if (effects.skip_silence) {
    reverb_sounds =
        effects.reverb.process_unless_silent(effects.reverb_input, effects.reverb_output_left, effects.reverb_output_right);
  } else {
    effects.reverb.process(effects.reverb_input, effects.reverb_output_left, effects.reverb_output_right);
  }
  if (reverb_sounds) {
    ArrayMath::multiply_add(master_volume_, effects.reverb_output_left, block_left_);
    ArrayMath::multiply_add(master_volume_, effects.reverb_output_right, block_right_);
  }
}

}  // namespace keldra
