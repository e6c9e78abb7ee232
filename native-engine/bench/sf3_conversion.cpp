// Converting MuseScore_General_Lite.sf3 (about 40 MB of Ogg Vorbis samples) to SoundFont 2, as an
// upload of it does, and reading the result.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "soundfont/sf3.hpp"
#include "soundfont_bank.hpp"

namespace {

// A file that cannot be opened gives an empty vector, since the stream iterator is then at its end
// from the start.
std::vector<std::uint8_t> musescore_lite() {
  std::ifstream in("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_ConvertMuseScoreGeneralLite(benchmark::State& state) {
  const auto upload = musescore_lite();
  if (upload.empty()) {
    state.SkipWithError("MuseScore_General_Lite.sf3 is not installed");
    return;
  }
  std::size_t written = 0;
  for (auto _ : state) {
    auto converted = native_engine::sf3::convert_or_none(upload);
    // The result has two layers: the outer one holds an error text on failure, the inner one is
    // empty when the bank had nothing to convert. The outer must be tested first, and the message
    // below depends on which layer stopped the run.
    if (!converted || !converted->has_value()) {
      state.SkipWithError(converted ? "nothing was compressed" : converted.error().c_str());
      return;
    }
    written = (*converted)->size();
    benchmark::DoNotOptimize((*converted)->data());
  }
  state.counters["sf2_megabytes"] = static_cast<double>(written) / 1e6;
}
BENCHMARK(BM_ConvertMuseScoreGeneralLite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadConvertedMuseScoreGeneralLite(benchmark::State& state) {
  const auto upload = musescore_lite();
  // Converted once before the loop, so the timings cover only the reading.
  auto converted = native_engine::sf3::convert_or_none(upload);
  if (!converted || !converted->has_value()) {
    state.SkipWithError("the bank does not convert");
    return;
  }
  for (auto _ : state) {
    // Reader and bank are built anew over the same converted bytes each time, so freeing the bank
    // is timed too.
    keldra::BinaryReader reader(**converted);
    auto bank = keldra::SoundFont::create(reader);
    if (!bank) {
      state.SkipWithError(bank.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(bank->wave_data().data());
  }
}
BENCHMARK(BM_ReadConvertedMuseScoreGeneralLite)->Unit(benchmark::kMillisecond);

}  // namespace
