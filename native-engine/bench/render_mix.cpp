// The offline mix-down of a generated 16-lane project: ten synth lanes playing chords and lines,
// six clip lanes, a few inserts (equaliser, compressor, chorus, delay bus, master limiter; no
// reverb). Each iteration mixes 20 seconds at 48 kHz into a WAV image on one thread;
// "x_realtime" is how many times faster than real time that runs on one core.
#include <benchmark/benchmark.h>

#include "media/media.hpp"
#include "project_parts.hpp"
#include "project/player/project_player.hpp"
#include "project/player/render.hpp"

namespace {

namespace project = native_engine::project;
namespace media = native_engine::media;
namespace render = native_engine::render;

constexpr std::uint32_t rate = 48000;
constexpr double seconds = 20.0;

void BM_RenderMix16Lanes(benchmark::State& state) {
  const project::ProjectSpec given = bench_support::sixteen_lanes(seconds);
  media::MediaLibrary library;
  bench_support::add_loops(library, rate);
  for (auto _ : state) {
    auto wav =
        render::render_mix(given, library, nullptr, rate, {0.0, seconds, 0.0}, [](float) { return true; });
    benchmark::DoNotOptimize(wav);
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderMix16Lanes)->Unit(benchmark::kMillisecond);

}  // namespace
