// Reads arbitrary bytes as a SoundFont 2 bank. A bank that loads must keep every sample read of
// its instrument regions inside the wave data, which is what the oscillator relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "soundfont_bank.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keldra::BinaryReader reader(std::span<const std::uint8_t>(data, size));
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) {
    if (bank.error().text().empty()) std::abort();
    return 0;
  }
  const auto length = static_cast<std::int64_t>(bank->wave_data().size());
  for (const auto& instrument : bank->instruments())
    for (const auto& region : instrument.regions) {
      const auto p = region.sample_positions();
      if (p.start < 0 || p.start >= p.end || p.end >= length || p.loop_end < 0 || p.loop_end >= length ||
          p.loop_start < 0 || region.sample_sample_rate <= 0)
        std::abort();
    }
  for (const auto& preset : bank->presets())
    for (const auto& region : preset.regions)
      if (region.instrument < 0 || static_cast<std::size_t>(region.instrument) >= bank->instruments().size()) std::abort();
  return 0;
}
