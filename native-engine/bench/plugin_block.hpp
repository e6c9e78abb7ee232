// What the one-block plug-in benchmarks share: a test instrument loaded by its host with eight
// notes held and processing started, and the loop that runs one block of it through the host.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace bench_support {

inline constexpr std::size_t plugin_block = 128;

// The host's loaded plug-in, sounding; none (the benchmark skipped with the load's text) when it
// does not load.
template <class Load>
typename std::invoke_result_t<Load&>::value_type sounding_instrument(benchmark::State& state, Load&& load) {
  auto plugin = load();
  if (!plugin) {
    state.SkipWithError(plugin.error().c_str());
    return nullptr;
  }
  for (std::uint8_t key = 60; key < 68; ++key) (*plugin)->note(key, 100);
  std::vector<float> left(plugin_block), right(plugin_block);
  (*plugin)->process(left, right);  // starts processing and takes the notes
  return std::move(*plugin);
}

template <class Plugin>
void blocks_through_host(benchmark::State& state, Plugin& plugin) {
  std::vector<float> left(plugin_block), right(plugin_block);
  for (auto _ : state) {
    plugin.process(left, right);
    benchmark::DoNotOptimize(left.data());
  }
}

}  // namespace bench_support
