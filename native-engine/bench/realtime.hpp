// Measures what share of one core a real-time job takes: each benchmark iteration renders one
// second of audio, timed with the steady clock, and "realtime_fraction" is the average time an
// iteration took divided by that second (0.05: the job uses 5 % of real time).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench_support {

template <class Body>
void measure_one_second_per_iteration(benchmark::State& state, Body&& render_one_second) {
  double busy = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    render_one_second();
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (state.iterations() > 0) state.counters["realtime_fraction"] = busy / static_cast<double>(state.iterations());
}

}  // namespace bench_support
