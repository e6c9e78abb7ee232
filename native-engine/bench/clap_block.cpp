// One 128-frame block of the C test instrument (eight sines held), through the CLAP host and, for
// comparison, called straight with a block the benchmark builds itself: the difference is what
// the host adds per block (the parameter ring, the event list, the copies in and out).
#include <benchmark/benchmark.h>

#include "plugin_block.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include "plugins/clap/plugin.hpp"

namespace {

namespace clap = native_engine::plugins::clap;
namespace abi = native_engine::plugins::clap::abi;

constexpr std::size_t block = bench_support::plugin_block;

std::unique_ptr<clap::ClapPlugin> sounding_instrument(benchmark::State& state) {
  ::setenv("CLAP_PATH", ORVALUNE_CLAP_FIXTURES "/installed", 1);
  return bench_support::sounding_instrument(
      state, [] { return clap::ClapPlugin::load("clap:org.orvalune.fixture.sine", 48000); });
}

void BM_ClapBlockThroughHost(benchmark::State& state) {
  if (auto plugin = sounding_instrument(state)) bench_support::blocks_through_host(state, *plugin);
}
BENCHMARK(BM_ClapBlockThroughHost);

uint32_t no_events(const abi::clap_input_events*) {
  return 0;
}
const abi::clap_event_header* no_event(const abi::clap_input_events*, uint32_t) {
  return nullptr;
}
bool drop_event(const abi::clap_output_events*, const abi::clap_event_header*) {
  return true;
}

void BM_ClapBlockPluginAlone(benchmark::State& state) {
  auto plugin = sounding_instrument(state);
  if (!plugin) return;
  auto control = std::static_pointer_cast<clap::Instance>(plugin->control());
  const abi::clap_plugin* raw = control->plugin();
  std::vector<float> left(block), right(block);
  float* channels[2] = {left.data(), right.data()};
  abi::clap_audio_buffer output{channels, nullptr, 2, 0, 0};
  const abi::clap_input_events in{nullptr, no_events, no_event};
  const abi::clap_output_events out{nullptr, drop_event};
  abi::clap_process process{0, block, nullptr, nullptr, &output, 0, 1, &in, &out};
  for (auto _ : state) {
    raw->process(raw, &process);
    process.steady_time += block;
    benchmark::DoNotOptimize(left.data());
  }
}
BENCHMARK(BM_ClapBlockPluginAlone);

}  // namespace
