// The separation models' transforms over a 10 s stereo song: one forward and one inverse per
// channel, in both configurations the models use. "realtime_multiple" is how many times faster
// than real time the pair runs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stft.hpp"

namespace {

namespace stft = orvalune_ml::stft;

constexpr double kSeconds = 10;
constexpr std::size_t kFrames = 441000;

const std::vector<float>& song_channel() {
  static const std::vector<float> samples = [] {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> out(kFrames);
    for (auto& v : out) v = value(random);
    return out;
  }();
  return samples;
}

void forward_and_inverse(benchmark::State& state, std::size_t n_fft, std::size_t hop, bool normalized) {
  const stft::Stft transform(n_fft, hop, normalized);
  const auto& channel = song_channel();
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      auto back = transform.inverse(transform.forward(channel), channel.size());
      benchmark::DoNotOptimize(back.data());
    }
  }
  state.counters["realtime_multiple"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StftTenSecondStereo2048(benchmark::State& state) { forward_and_inverse(state, 2048, 441, false); }
void BM_StftTenSecondStereo4096(benchmark::State& state) { forward_and_inverse(state, 4096, 1024, true); }

BENCHMARK(BM_StftTenSecondStereo2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StftTenSecondStereo4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
