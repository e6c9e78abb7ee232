// The built-in synth with all 48 voices sounding: one second of 48 kHz stereo per iteration,
// rendered in 128-frame blocks. "realtime_fraction" is the share of one core that playing it live
// takes (0.05 = 5 % of real time).
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/presets.hpp"
#include "synth/synth.hpp"
#include "realtime.hpp"

namespace {

using native_engine::synth::Command;
using native_engine::synth::Synth;

void BM_Synth48Voices(benchmark::State& state) {
  const auto preset = static_cast<std::size_t>(state.range(0));
  Synth synth(48000.0f);
  synth.apply(Command{Command::SetPreset{preset}});
  for (std::uint8_t i = 0; i < Synth::voice_count; ++i) synth.note_on(static_cast<std::uint8_t>(36 + i), 100);
  constexpr std::size_t block = 128, rate = 48000;
  std::vector<float> out(2 * block);
  bench_support::measure_one_second_per_iteration(state, [&] {
    for (std::size_t done = 0; done < rate; done += block) {
      synth.render(out, 2);
      benchmark::DoNotOptimize(out.data());
    }
  });
  state.SetLabel(std::string(native_engine::presets::table[preset].name));
  state.counters["voices"] = static_cast<double>(synth.active_voices());
}
BENCHMARK(BM_Synth48Voices)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
