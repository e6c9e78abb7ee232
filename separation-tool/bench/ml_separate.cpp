// mel_roformer over a 30 s stereo song, once with the tiny test model through the real runtime
// (a mask of 0.5 for every bin, so the network itself costs next to nothing) and once with a fake
// network that answers the same mask without any runtime. "song_seconds_per_second" is how many
// seconds of song are separated per second; what is left to the network is the same in both, so
// the figures show the cost of the chunking, transforms and blending around it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fake_network.hpp"
#include "models.hpp"
#include "runtime.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace models = orvalune_ml::models;
using orvalune_ml::audio::Stereo;

constexpr double kSeconds = 30;

const Stereo& song() {
  static const Stereo samples = [] {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    const auto frames = static_cast<std::size_t>(kSeconds * 44100);
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
      out.left[i] = value(random);
      out.right[i] = value(random);
    }
    return out;
  }();
  return samples;
}

void separate(benchmark::State& state, orvalune_ml::runtime::Network& network) {
  const models::Progress go_on = [](float) { return true; };
  for (auto _ : state) {
    auto result = models::separate(models::Model::mel_roformer, network, song(), go_on);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->stems.data());
  }
  state.counters["song_seconds_per_second"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MelRoformerTinyModel(benchmark::State& state) {
  const test_support::TempFolder folder;
  const auto made = test_support::run_tool({"/usr/bin/python3", ORVALUNE_ML_MODEL_MAKER, folder.path().string()});
  if (!made.empty()) return state.SkipWithError(made.c_str());
  if (auto loaded = orvalune_ml::runtime::init(ORVALUNE_ONNXRUNTIME); !loaded)
    return state.SkipWithError(loaded.error().c_str());
  auto network = orvalune_ml::runtime::OnnxNetwork::open((folder.path() / "mel_roformer.onnx").string(), 2, false);
  if (!network) return state.SkipWithError(network.error().c_str());
  separate(state, *network);
}

void BM_MelRoformerFakeNetwork(benchmark::State& state) {
  ml_test::FakeNetwork network(
      [](std::span<const ml_test::NetworkInput> inputs, std::size_t) -> std::expected<ml_test::Outputs, std::string> {
        std::vector<float> mask(inputs[0].data.size(), 0.0f);
        for (std::size_t i = 0; i < mask.size(); i += 2) mask[i] = 0.5f;
        return ml_test::Outputs{std::move(mask)};
      },
      false);
  separate(state, network);
}

BENCHMARK(BM_MelRoformerTinyModel)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MelRoformerFakeNetwork)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
