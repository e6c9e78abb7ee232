// `Synthesizer`: plays MIDI channel-voice events on sixteen channels from one SoundFont bank, with
// a fixed pool of voices and an optional reverb and chorus. It renders in fixed blocks and hands
// the caller any number of frames from them.
//
// Threads: built off the audio thread by `create`, which allocates everything it will ever use;
// then used by one thread at a time (the audio thread, or an offline render's). Every event
// operation and `render` allocates nothing, takes no lock and does no input or output. The bank is
// shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "array_math.hpp"
#include "channel.hpp"
#include "chorus.hpp"
#include "reverb.hpp"
#include "soundfont_bank.hpp"
#include "synthesizer_settings.hpp"
#include "voice_collection.hpp"

namespace keldra {

enum class NoteOffMode { release, immediate };

class Synthesizer {
public:
  static constexpr int channel_count = 16;

  static std::expected<std::unique_ptr<Synthesizer>, SynthesizerError> create(std::shared_ptr<const SoundFont> bank,
                                                                             const SynthesizerSettings& settings);
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // Velocity 0 is a note off. Channels outside 0 to 15 are ignored, here and below.
  void note_on(std::int32_t channel, std::int32_t key, std::int32_t velocity) noexcept;
  void note_off(std::int32_t channel, std::int32_t key) noexcept;
  // Immediate empties the pool at once; release lets every playing voice release.
  void note_off_all(NoteOffMode mode) noexcept;
  // Immediate silences the channel's voices at their next block.
  void note_off_all_channel(std::int32_t channel, NoteOffMode mode) noexcept;
  // `command` is the status byte without its channel nibble (0x80 ... 0xE0).
  void process_midi_message(std::int32_t channel, std::int32_t command, std::int32_t data1,
                            std::int32_t data2) noexcept;
  void reset_all_controllers_channel(std::int32_t channel) noexcept;

  // Fills both spans (of equal length; unequal spans are left untouched) with the next frames.
  void render(std::span<float> left, std::span<float> right) noexcept;

  float master_volume() const noexcept { return master_volume_; }
  void set_master_volume(float volume) noexcept { master_volume_ = volume; }

  const Channel& channel(std::size_t index) const noexcept { return channels_[index]; }
  std::span<const Voice> active_voices() const noexcept { return voices_.get_active_voices(); }
  std::size_t active_voice_count() const noexcept { return voices_.active_count(); }
  std::int32_t sample_rate() const noexcept { return sample_rate_; }
  std::size_t block_size() const noexcept { return block_size_; }
  std::size_t maximum_polyphony() const noexcept { return maximum_polyphony_; }
  bool has_effects() const noexcept { return effects_.has_value(); }
  const SoundFont& bank() const noexcept { return *bank_; }

private:
  struct Effects {
    explicit Effects(std::int32_t sample_rate, std::size_t block_size, bool skip_silence);
    Reverb reverb;
    std::vector<float> reverb_input, reverb_output_left, reverb_output_right;
    Chorus chorus;
    std::vector<float> chorus_input_left, chorus_input_right, chorus_output_left, chorus_output_right;
    bool skip_silence;
  };

  Synthesizer(std::shared_ptr<const SoundFont> bank, const SynthesizerSettings& settings);
  const Preset* preset_for_rt(const Channel& channel) const noexcept;
  void render_block_rt() noexcept;
  void mix_dry_rt() noexcept;
  void mix_with_effects_rt(Effects& effects) noexcept;
  // The gain ramp from one block's gain to the next one's into `destination`.
  ArrayMath::Ramp ramp_rt(float from, float to, std::span<float> destination) const noexcept;

  std::shared_ptr<const SoundFont> bank_;
  std::array<Channel, channel_count> channels_;
  VoiceCollection voices_;
  std::vector<float> block_left_, block_right_;
  std::optional<Effects> effects_;
  std::unordered_map<std::int32_t, std::size_t> preset_table_;  // preset id -> index in the bank
  std::size_t default_preset_ = 0;
  std::size_t block_size_;
  std::size_t maximum_polyphony_;
  std::int32_t sample_rate_;
  float inverse_block_size_;
  std::size_t block_read_;  // read position in the current block; block size means "render one"
  float master_volume_ = 0.5f;
};

}  // namespace keldra
