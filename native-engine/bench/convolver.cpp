// The reverb's convolver with the longest impulse an insert can ask for (12 s of decay after
// 200 ms of pre-delay at 48 kHz: 2288 partitions): one second of stereo per iteration, stepped
// sample by sample as the reverb insert does. "realtime_fraction" is the share of one core it takes.
#include <benchmark/benchmark.h>

#include <memory>

#include "dsp/dsp.hpp"
#include "realtime.hpp"

namespace {

namespace dsp = native_engine::dsp;

void BM_ConvolverLongestReverb(benchmark::State& state) {
  constexpr unsigned rate = 48000;
  const auto impulse = dsp::reverb_impulse(12.0f, 200.0f, 0.4f, rate);
  auto convolver = std::make_unique<dsp::Convolver>(impulse, dsp::convolver_normalisation(impulse, rate));
  float input = 0.25f;
  bench_support::measure_one_second_per_iteration(state, [&] {
    for (unsigned i = 0; i < rate; ++i) {
      input = -input;
      auto [left, right] = convolver->step_rt(input, 0.5f * input);
      benchmark::DoNotOptimize(left);
      benchmark::DoNotOptimize(right);
    }
  });
  state.counters["partitions"] = static_cast<double>(convolver->partitions());
}
BENCHMARK(BM_ConvolverLongestReverb)->Unit(benchmark::kMillisecond);

}  // namespace
