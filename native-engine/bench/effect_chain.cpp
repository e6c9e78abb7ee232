// One lane's chain of every built-in insert kind at its catalog defaults (the equaliser with four
// bands, the reverb with its 2 s default decay), processing one second of 48 kHz stereo per
// iteration in 128-frame blocks as the player does. "realtime_fraction" is the share of one core
// the chain takes; the per-kind rows show where it goes. The input second is made once, so the
// figures are the effects' own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "effects/effects.hpp"
#include "realtime.hpp"

namespace {

namespace effects = native_engine::effects;

constexpr unsigned rate = 48000;
constexpr std::size_t block = 128;
const char* const kinds[] = {"gain",   "eq",     "compressor", "limiter", "gate",    "reverb",     "delay",
                             "chorus", "flanger", "phaser",    "tremolo", "saturation", "stereoWidth"};

effects::Insert make(const char* type) {
  effects::InsertSpec record;
  record.id = type;
  record.type = type;
  record.enabled = true;
  if (record.type == "eq")
    record.eq_bands = {{"highpass", 80, 0, 0, true}, {"lowshelf", 200, 3, 0, true},
                       {"peaking", 2500, -4, 1.2f, true}, {"highshelf", 8000, 2, 0, true}};
  return effects::Insert::build(record, rate);
}

struct Input {
  std::vector<float> left, right;
};

// One second of two tones.
const Input& input_second() {
  static const Input input = [] {
    Input made{std::vector<float>(rate), std::vector<float>(rate)};
    for (std::size_t i = 0; i < rate; ++i) {
      made.left[i] = 0.3f * std::sin(0.031f * static_cast<float>(i));
      made.right[i] = 0.3f * std::sin(0.017f * static_cast<float>(i));
    }
    return made;
  }();
  return input;
}

void run_second(std::vector<effects::Insert>& chain, std::vector<float>& left, std::vector<float>& right) {
  const Input& input = input_second();
  for (std::size_t done = 0; done < rate; done += block) {
    std::copy_n(input.left.begin() + static_cast<std::ptrdiff_t>(done), block, left.begin());
    std::copy_n(input.right.begin() + static_cast<std::ptrdiff_t>(done), block, right.begin());
    for (auto& insert : chain) insert.process(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
}

void BM_EveryBuiltInKindOnOneLane(benchmark::State& state) {
  std::vector<effects::Insert> chain;
  for (const char* type : kinds) chain.push_back(make(type));
  std::vector<float> left(block), right(block);
  bench_support::measure_one_second_per_iteration(state, [&] { run_second(chain, left, right); });
}
BENCHMARK(BM_EveryBuiltInKindOnOneLane)->Unit(benchmark::kMillisecond);

void BM_OneKind(benchmark::State& state) {
  const char* type = kinds[state.range(0)];
  std::vector<effects::Insert> chain;
  chain.push_back(make(type));
  std::vector<float> left(block), right(block);
  bench_support::measure_one_second_per_iteration(state, [&] { run_second(chain, left, right); });
  state.SetLabel(type);
}
BENCHMARK(BM_OneKind)->DenseRange(0, std::size(kinds) - 1)->Unit(benchmark::kMillisecond);

}  // namespace
