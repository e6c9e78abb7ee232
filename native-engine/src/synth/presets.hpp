// The built-in synth's six fixed presets, a constant table compiled into the engine. The table's
// order is the preset index that commands, engine settings and lane instruments use, and the
// order in which pages see the presets listed.
//
// Threads: any; the table is immutable and every function here is pure and allocation-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace native_engine::presets {

enum class Waveform : std::uint8_t { Sine = 0, Triangle = 1, Saw = 2, Square = 3 };

struct SynthOscillator {
  float ratio = 1.0f;   // frequency multiple of the note's frequency
  float detune = 0.0f;  // further detuning in cents
  float level = 0.0f;   // mix level
  Waveform wave = Waveform::Sine;
};

struct SynthPreset {
  std::string_view name;   // identifier used by pages and projects (lower case)
  std::string_view label;  // display name
  std::array<SynthOscillator, 3> oscillators;
  std::uint8_t oscillator_count;  // 1 to 3 of `oscillators` sound
  float attack;        // s, linear rise from 0 to 1
  float decay;         // s; decay time constant decay / 3
  float sustain;       // 0..1, the level the decay approaches
  float release;       // s; release time constant release / 4
  float cutoff;        // Hz, low-pass cutoff before velocity scaling
  float cutoff_ratio;  // the filter starts at cutoff × ratio and glides to the cutoff
  float resonance;     // dB; filter Q = 10^(resonance / 20)
};

inline constexpr std::size_t preset_count = 6;

// The table, index = row. Read by the synth on every note-on and render call, listed in order by
// the hello snapshot.
extern const std::array<SynthPreset, preset_count> table;

// The index of the preset whose name equals the text exactly (case-sensitive, no trimming); none
// for any other text.
std::optional<std::size_t> preset_index(std::string_view name) noexcept;

}  // namespace native_engine::presets
