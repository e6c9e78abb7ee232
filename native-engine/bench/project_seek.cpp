// A Play on a long project: every lane is seeked to the middle of the song and its held notes
// sound again, inside one render callback. "buffer_fraction" is the time of one seek of the
// whole project divided by a 128-frame buffer at 48 kHz (2.67 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "media/media.hpp"
#include "project/player/project_player.hpp"
#include "synth/presets.hpp"

namespace {

namespace ne = native_engine;
namespace project = ne::project;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t lanes = 64;
constexpr std::size_t notes_per_lane = 10000;

// 64 synth lanes of 10 000 notes each, a new note every tenth of a second, each held for two
// seconds so that a seek finds twenty notes held on every lane.
project::ProjectSpec long_project() {
  project::ProjectSpec given;
  for (std::size_t i = 0; i < lanes; ++i) {
    project::LaneSpec lane;
    lane.id = "lane" + std::to_string(i);
    lane.instrument = project::InstrumentSpec{
        project::InstrumentSpec::Synth{std::string(ne::presets::table[i % std::size(ne::presets::table)].name)}};
    for (std::size_t n = 0; n < notes_per_lane; ++n) {
      const double on = 0.1 * static_cast<double>(n);
      lane.notes.push_back(project::NoteSpec{on, on + 2.0, static_cast<std::uint8_t>(30 + (n * 7) % 70), 90});
    }
    given.lanes.push_back(std::move(lane));
  }
  return given;
}

void BM_PlayOnALongProject(benchmark::State& state) {
  ne::media::MediaLibrary library;
  auto player = project::ProjectPlayer::build(long_project(), library, nullptr, rate, {});
  const double middle = 0.05 * static_cast<double>(notes_per_lane) + 0.05;
  for (auto _ : state) {
    player.start(middle);
    benchmark::ClobberMemory();
  }
  const double buffer_seconds = 128.0 / rate;
  state.counters["buffer_fraction"] =
      benchmark::Counter(buffer_seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlayOnALongProject)->Unit(benchmark::kMicrosecond);

}  // namespace
