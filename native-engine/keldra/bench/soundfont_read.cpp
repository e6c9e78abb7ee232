// Reading Debian's TimGM6mb.sf2 (about 6 MB) from memory into the bank model, as the SoundFont
// service does for an upload or the cached bank.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "soundfont_bank.hpp"

namespace {

void BM_ReadTimGm6mb(benchmark::State& state) {
  std::ifstream in("/usr/share/sounds/sf2/TimGM6mb.sf2", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    state.SkipWithError("TimGM6mb.sf2 is not installed");
    return;
  }
  for (auto _ : state) {
    keldra::BinaryReader reader(bytes);
    auto bank = keldra::SoundFont::create(reader);
    if (!bank) {
      state.SkipWithError(bank.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(bank->wave_data().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadTimGm6mb)->Unit(benchmark::kMillisecond);

}  // namespace
