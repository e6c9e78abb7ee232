/*
 * The rows are plain constants, and a name is turned into a row index by a linear search over
 * them.
 */
#include "synth/presets.hpp"

namespace native_engine::presets {

namespace {
// Takes the level before the waveform, while the struct stores them as detune, level, wave.
constexpr SynthOscillator osc(Waveform wave, float ratio, float detune, float level) {
  return {ratio, detune, level, wave};
}
using enum Waveform;
}  // namespace

// A row's position is its public index, so inserting or reordering rows changes what stored
// indices select. The count after the oscillators must match the filled entries, since `{}` only
// pads the array.
const std::array<SynthPreset, preset_count> table = {{
    {"keys", "Keys", {osc(Triangle, 1.0f, 0.0f, 0.7f), osc(Sine, 2.0f, 0.0f, 0.25f), {}}, 2,
     0.004f, 0.9f, 0.25f, 0.25f, 5000.0f, 1.5f, 0.5f},
    {"pad", "Pad", {osc(Saw, 1.0f, -9.0f, 0.35f), osc(Saw, 1.0f, 9.0f, 0.35f), {}}, 2,
     0.45f, 0.6f, 0.8f, 0.9f, 1800.0f, 1.0f, 0.7f},
    {"bass", "Bass", {osc(Square, 1.0f, 0.0f, 0.45f), osc(Sine, 0.5f, 0.0f, 0.5f), {}}, 2,
     0.003f, 0.25f, 0.6f, 0.08f, 700.0f, 3.0f, 2.0f},
    {"lead", "Lead", {osc(Saw, 1.0f, 0.0f, 0.55f), osc(Square, 1.0f, 5.0f, 0.2f), {}}, 2,
     0.01f, 0.2f, 0.75f, 0.15f, 3200.0f, 1.6f, 1.5f},
    {"pluck", "Pluck", {osc(Saw, 1.0f, 0.0f, 0.6f), {}, {}}, 1,
     0.002f, 0.3f, 0.0f, 0.2f, 1200.0f, 6.0f, 3.0f},
    {"bell", "Bell", {osc(Sine, 1.0f, 0.0f, 0.5f), osc(Sine, 3.5f, 0.0f, 0.2f), osc(Sine, 5.4f, 0.0f, 0.08f)}, 3,
     0.002f, 1.6f, 0.0f, 1.2f, 9000.0f, 1.0f, 0.3f},
}};

// Finds "pluck" at 4, and nothing for "Pluck".
std::optional<std::size_t> preset_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].name == name) return i;
  return std::nullopt;
}

}  // namespace native_engine::presets
