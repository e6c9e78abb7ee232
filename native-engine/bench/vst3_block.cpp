// One 128-frame block of the C test instrument (eight sines held), through the VST 3 host and, for
// comparison, called straight with a block the benchmark builds itself: the difference is what
// the host adds per block (the parameter ring and changes, the event list, the copies in and out).
#include <benchmark/benchmark.h>

#include "plugin_block.hpp"

#include <memory>
#include <vector>

#include "plugins/vst3/discovery.hpp"
#include "plugins/vst3/instance.hpp"
#include "plugins/vst3/plugin.hpp"

namespace {

namespace vst3 = native_engine::plugins::vst3;
namespace abi = native_engine::plugins::vst3::abi;

constexpr std::size_t block = bench_support::plugin_block;
const char* const synth_id = "vst3:01AB23CD45EF67891032547698BADCFE";

std::unique_ptr<vst3::Vst3Plugin> sounding_instrument(benchmark::State& state) {
  vst3::scan_bundle(ORVALUNE_VST3_FIXTURES "/OrvaluneFixture.vst3");
  return bench_support::sounding_instrument(state, [] { return vst3::Vst3Plugin::load(synth_id, 48000); });
}

void BM_Vst3BlockThroughHost(benchmark::State& state) {
  if (auto plugin = sounding_instrument(state)) bench_support::blocks_through_host(state, *plugin);
}
BENCHMARK(BM_Vst3BlockThroughHost);

void BM_Vst3BlockPluginAlone(benchmark::State& state) {
  auto plugin = sounding_instrument(state);
  if (!plugin) return;
  auto control = std::static_pointer_cast<vst3::Instance>(plugin->control());
  abi::IAudioProcessor* processor = control->processor();
  std::vector<float> left(block), right(block);
  float* channels[2] = {left.data(), right.data()};
  abi::AudioBusBuffers output{2, 0, channels};
  abi::ProcessData data{abi::kRealtime, abi::kSample32, block,   0,       1,       nullptr,
                        &output,        nullptr,        nullptr, nullptr, nullptr, nullptr};
  for (auto _ : state) {
    processor->vtbl->process(processor, &data);
    benchmark::DoNotOptimize(left.data());
  }
}
BENCHMARK(BM_Vst3BlockPluginAlone);

}  // namespace
