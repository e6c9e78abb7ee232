// The built-in synth.
//
// `Synth` is the engine's own 48-voice subtractive synthesizer: up to three oscillators of the
// chosen preset per voice, a linear-attack / exponential decay-and-release envelope and a resonant
// low-pass filter that glides from a start cutoff to the preset's cutoff. Voices are mixed to one
// mono signal written to every channel. One instance plays the live notes (owned by the audio
// state); every synth lane of a project owns another, and hands it a block's notes with their
// frames, so that a note on every frame costs a start, not a cut of the block.
//
// Threads: a `Synth` is made anywhere and moved into its owner; from then on only the thread that
// renders it touches it. Nothing here allocates, frees, locks or logs after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "synth/command.hpp"
#include "synth/voice_lanes.hpp"


namespace native_engine::synth {

// ---- the built-in synth ----

enum class VoiceStage : std::uint8_t { Attack = 0, Decay = 1, Release = 2 };

// One voice slot as `Synth::voices` shows it; the member defaults are the idle values.
struct SynthVoice {
  std::uint64_t age = 0;  // next_age when the voice was started (larger = newer)
  float velocity_gain = 0.0f;
  std::array<float, 3> phases{};      // [0, 1)
  std::array<float, 3> increments{};  // cycles per sample, at most 0.49
  float level = 0.0f;                 // envelope 0..1
  float target_cutoff = 1000.0f;      // Hz
  float cutoff = 1000.0f;             // Hz
  std::uint32_t retune_countdown = 0;  // samples left before the filter is recomputed
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  float z1 = 0.0f, z2 = 0.0f;
  std::uint8_t note = 0;
  VoiceStage stage = VoiceStage::Release;
  bool active = false;
  bool held = false;  // released while the sustain pedal was down
};

class Synth {
public:
  static constexpr std::size_t voice_count = 48;

  // A synth at 48000 Hz, preset 0, volume 0.8, every voice idle.
  Synth() noexcept;
  explicit Synth(float sample_rate) noexcept;

  // Stores the rate and hard-resets. Audio thread.
  void set_sample_rate(float rate) noexcept;

  // The synth's share of a command: notes, preset, volume and all-notes-off; other kinds are
  // ignored. NoteOn with velocity 0 starts a silent voice. Audio thread.
  void apply(const Command& command) noexcept;

  // One raw MIDI message (the channel nibble is ignored). True exactly when a note-on started a
  // voice. Audio thread.
  bool handle_midi(std::span<const std::uint8_t> message) noexcept;

  // Starts a voice, stealing one when all 48 sound. A velocity above 127 counts as 127.
  void note_on(std::uint8_t note, std::uint8_t velocity) noexcept;

  // Releases (or, with the pedal down, holds) every sounding voice of the note.
  void note_off(std::uint8_t note) noexcept;

  // Every voice idle at once, sustain pedal up, pitch bend 0; preset, volume, rate and the age
  // counter stay.
  void hard_reset() noexcept;

  // Overwrites every sample of the interleaved run with the synth's sound, the same value on every
  // channel of a frame (channels 0 counts as 1; a last partial frame gets one value as well).
  // Audio thread; no allocation.
  void render(std::span<float> out, std::size_t channels) noexcept;

  // A note at a frame of the run `render` is given; velocity 0 ends the note.
  struct TimedNote {
    std::uint32_t frame = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
  };

  // Renders the run as above with each note played at its frame, in the list's order (a frame
  // before the one of the note ahead counts as that one; one past the run is played after it):
  // the voices come out as if the run were rendered in pieces with note_on / note_off between
  // them, while each bank of sixteen voices is cut only where one of its voices would begin or end
  // twice. Audio thread; no allocation.
  void render(std::span<float> out, std::size_t channels, std::span<const TimedNote> notes) noexcept;

  // Voices that sound, 0..48.
  std::size_t active_voices() const noexcept;

  std::size_t preset() const noexcept { return preset_; }
  float volume() const noexcept { return volume_; }
  float sample_rate() const noexcept { return sample_rate_; }
  float bend_cents() const noexcept { return bend_cents_; }
  bool sustain_pedal() const noexcept { return sustain_pedal_; }
  // Every slot's voice as it stands (a copy).
  std::array<SynthVoice, voice_count> voices() const noexcept;

private:
  // What rendering needs from the preset, the bend and the rate, worked out again only when one
  // of them changed: a block rendered in many pieces (a note on every frame) pays for it once.
  struct Tuning {
    LaneConstants lanes;
    std::array<float, 3> multipliers{};  // each oscillator's frequency ratio with its detune
    float bend = 1.0f;                   // the pitch bend as a frequency ratio
    // A voice releasing from a call's start with at least this level still sounds at the end of
    // the longest call; with at least `pending_release_floor`, one that enters Release during it.
    double release_floor = 0.0;
    double pending_release_floor = 0.0;
    // A voice at least a sample old has at least the attack's first step, so one that begins and
    // is released later in a call still sounds at its end when that step clears the floor.
    bool young_release_sure = false;
  };

  static constexpr std::size_t bank_count = voice_count / lane_count;

  // What only starting and ending voices reads, beside each slot's lane.
  struct SlotTag {
    std::uint64_t age = 0;
    std::uint8_t note = 0;
    bool held = false;
    bool released = false;  // the voice is in Release, or enters it at an event of the call
  };

  // The run of frames being rendered with notes at their frames: each bank's call of the kernel in
  // the making, from frame `from` on, with the starts and releases recorded since (frames counted
  // from `from`).
  struct BankCall {
    std::size_t from = 0;
    LaneEvents events;
    bool any = false;
    bool may_free = true;  // a slot of the bank may be free at a frame of the call, or unsure
  };
  struct Chunk {
    float* sums;
    std::array<BankCall, bank_count> calls{};
  };
  // Slots as bits: those free at a frame of the chunk, and those that can not be told before
  // rendering up to it.
  struct SlotMasks {
    std::uint64_t free = 0;
    std::uint64_t unsure = 0;
  };

  // Slot i's voice is lane i % 16 of bank i / 16 for good: a note starts or ends in its lane, and
  // rendering a short piece of a block packs nothing.
  VoiceLanes& bank_of(std::size_t slot) noexcept { return banks_[slot / lane_count]; }
  const VoiceLanes& bank_of(std::size_t slot) const noexcept { return banks_[slot / lane_count]; }
  bool sounds(std::size_t slot) const noexcept { return bank_of(slot).alive[slot % lane_count] != 0; }
  void set_stage(std::size_t slot, VoiceStage stage) noexcept {
    bank_of(slot).stage[slot % lane_count] = static_cast<std::int32_t>(stage);
  }
  // Sets the slot's whole voice.
  void store(std::size_t slot, const SynthVoice& voice) noexcept;

  std::size_t choose_voice(std::uint8_t note) const noexcept;
  // The voice a note takes when every slot sounds.
  std::size_t voice_to_steal(std::uint8_t note) const noexcept;
  // A voice of the note as it begins; its age and filter are the caller's to set.
  SynthVoice starting_voice(std::uint8_t note, std::uint8_t velocity) const noexcept;

  // Rendering a chunk with notes at their frames.
  void render_chunk(std::span<float> out, std::size_t channels, std::size_t first, std::size_t count,
                    std::span<const TimedNote>& notes, std::uint32_t& latest) noexcept;
  void start_in_chunk(Chunk& chunk, std::uint8_t note, std::uint8_t velocity, std::size_t frame) noexcept;
  void release_in_chunk(Chunk& chunk, std::uint8_t note, std::size_t frame) noexcept;
  // Renders the bank's call up to `frame`; what was recorded at `frame` begins the next call.
  void cut(Chunk& chunk, std::size_t bank, std::size_t frame) noexcept;
  SlotMasks slots_at(const Chunk& chunk, std::size_t frame) const noexcept;
  // Whether a slot of the bank is free or near going free, as its call begins.
  bool may_free(const VoiceLanes& bank) const noexcept;
  // Works the tuning out again and with it every sounding voice's phase increments.
  void retune() noexcept;
  // The slot's phase increments for its note under the current tuning.
  void tune(std::size_t slot) noexcept;
  std::array<float, 3> increments_of(std::uint8_t note) const noexcept;

  std::size_t preset_ = 0;
  std::uint64_t next_age_ = 0;
  std::array<VoiceLanes, bank_count> banks_{};
  std::array<SlotTag, voice_count> tags_{};
  float sample_rate_ = 48000.0f;
  float volume_ = 0.8f;
  float bend_cents_ = 0.0f;
  bool sustain_pedal_ = false;
  bool tuning_stale_ = true;  // the preset, the bend or the rate changed since `retune`
  Tuning tuning_{};
};

}  // namespace native_engine::synth
