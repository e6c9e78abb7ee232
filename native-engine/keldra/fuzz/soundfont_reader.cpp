// Reads arbitrary bytes as a SoundFont 2 bank. A bank that loads must keep every sample read of
// its instrument regions inside the wave data, which is what the oscillator relies on; and it must
// play: a few notes of its first presets are rendered, low, middle and high and bent up as far as
// a page can, so a region that reads but leads the oscillator out of its sample is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "soundfont_bank.hpp"
#include "synthesizer.hpp"

namespace {

void check_regions(const keldra::SoundFont& bank) {
  const auto length = static_cast<std::int64_t>(bank.wave_data().size());
  for (const auto& instrument : bank.instruments())
    for (const auto& region : instrument.regions) {
      const auto p = region.sample_positions();
      if (p.start < 0 || p.start >= p.end || p.end >= length || p.loop_end < 0 || p.loop_end >= length ||
          p.loop_start < 0 || region.sample_sample_rate <= 0)
        std::abort();
    }
  for (const auto& preset : bank.presets())
    for (const auto& region : preset.regions)
      if (region.instrument < 0 || static_cast<std::size_t>(region.instrument) >= bank.instruments().size()) std::abort();
}

// Plays each of the first presets on the channel its bank belongs to: three notes, then the same
// notes bent fully up, then their release.
void play_presets(std::shared_ptr<const keldra::SoundFont> bank) {
  keldra::SynthesizerSettings settings;
  settings.enable_reverb_and_chorus = false;  // they never read sample data
  auto synthesizer = keldra::Synthesizer::create(bank, settings);
  if (!synthesizer) std::abort();
  auto& synth = **synthesizer;
  std::vector<float> left(256), right(256);
  const auto presets = bank->presets().first(std::min<std::size_t>(bank->presets().size(), 4));
  for (const auto& preset : presets) {
    const bool drums = preset.bank_number >= 128;
    const std::int32_t channel = drums ? 9 : 0;
    synth.process_midi_message(channel, 0xB0, 0, std::clamp(preset.bank_number - (drums ? 128 : 0), 0, 127));
    synth.process_midi_message(channel, 0xC0, std::clamp(preset.patch_number, 0, 127), 0);
    for (const std::int32_t key : {24, 60, 108}) synth.note_on(channel, key, 100);
    synth.render(left, right);
    synth.process_midi_message(channel, 0xE0, 127, 127);
    synth.render(left, right);
    synth.note_off_all(keldra::NoteOffMode::release);
    synth.render(left, right);
    synth.process_midi_message(channel, 0xE0, 0, 64);
    synth.note_off_all(keldra::NoteOffMode::immediate);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keldra::BinaryReader reader(std::span<const std::uint8_t>(data, size));
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) {
    if (bank.error().text().empty()) std::abort();
    return 0;
  }
  check_regions(*bank);
  play_presets(std::make_shared<const keldra::SoundFont>(std::move(*bank)));
  return 0;
}
