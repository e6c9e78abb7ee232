// A synth lane whose notes come densely: a note every 1, 4 or 128 frames, each 20 ms long (at one
// every 1 or 4 frames all 48 voices sound and new notes steal; at one every 128 frames about eight
// sound), and a last case with a note every 128 frames held 150 ms, so that all 48 voices sound as
// in the dense ones. Rendered by the lane instrument in 128-frame blocks at 48 kHz as a project
// player renders it, each note at its own frame. "us_per_block" is the average cost of one block;
// the budget of a block is 2667 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "project/player/note_list.hpp"
#include "project/player/project_player.hpp"
#include "synth/presets.hpp"

namespace {

namespace project = native_engine::project;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t block = 128;

void BM_SynthLaneNoteEveryNFrames(benchmark::State& state) {
  const auto spacing = static_cast<std::size_t>(state.range(0));
  const double held = static_cast<double>(state.range(1)) / 1000.0;
  constexpr double seconds = 2.0;
  std::vector<project::NoteEvent> events;
  for (std::size_t frame = 0; frame < static_cast<std::size_t>(seconds * rate); frame += spacing) {
    const double t = static_cast<double>(frame) / rate;
    const auto pitch = static_cast<std::uint8_t>(36 + (frame / spacing) % 48);
    events.push_back({t, pitch, 100});
    events.push_back({t + held, pitch, 0});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const project::NoteEvent& a, const project::NoteEvent& b) { return a.time < b.time; });
  const project::NoteList notes(events);
  auto instrument = project::instrument_of(
      project::InstrumentSpec{project::InstrumentSpec::Synth{std::string(native_engine::presets::table[0].name)}}, nullptr, rate);
  std::vector<float> scratch(2 * project::Strip::block_frames);
  double busy = 0;
  std::size_t blocks = 0;
  for (auto _ : state) {
    instrument->all_notes_off();
    std::size_t cursor = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t frame = 0; frame + block <= static_cast<std::size_t>(seconds * rate); frame += block) {
      cursor += instrument->render_rt(scratch, block, std::span(notes.events()).subspan(cursor),
                                      static_cast<double>(frame) / rate, rate);
      benchmark::DoNotOptimize(scratch.data());
      ++blocks;
    }
    busy += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["us_per_block"] = blocks > 0 ? busy / static_cast<double>(blocks) : 0.0;
}
BENCHMARK(BM_SynthLaneNoteEveryNFrames)
    ->ArgNames({"frames_apart", "ms_held"})
    ->Args({1, 20})
    ->Args({4, 20})
    ->Args({128, 20})
    ->Args({128, 150})
    ->Unit(benchmark::kMillisecond);

}  // namespace
