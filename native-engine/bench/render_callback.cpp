// One call of the render callback per 128-frame buffer at 48 kHz, with the live synth holding 48
// voices and a 4-lane project playing (three synth lanes with chords, a clip lane, an equaliser,
// a compressor, a chorus, a delay bus and a master limiter). "buffer_fraction" is the average time
// of one call divided by the buffer's duration (2.67 ms): 0.1 means the callback takes a tenth of
// its deadline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "media/media.hpp"
#include "synth/presets.hpp"
#include "project_parts.hpp"
#include "project/player/project_player.hpp"

namespace {

namespace ne = native_engine;
namespace project = ne::project;
namespace effects = ne::effects;
using Command = ne::synth::Command;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t frames = 128;
constexpr double seconds = 20.0;

using bench_support::insert;

project::ProjectSpec four_lanes() {
  project::ProjectSpec given;
  given.buses.push_back(project::BusSpec{"echo", 0.6f, {insert("d", "delay", {{"timeMs", 375}, {"mix", 1}})}});
  for (int i = 0; i < 4; ++i) {
    project::LaneSpec lane;
    lane.id = "lane" + std::to_string(i);
    lane.gain = 0.3f;
    lane.pan = static_cast<float>(i) * 0.5f - 0.75f;
    if (i < 3) {
      lane.instrument = project::InstrumentSpec{
          project::InstrumentSpec::Synth{std::string(ne::presets::table[i].name)}};
      for (double t = 0; t < seconds; t += 0.25) {
        const int step = static_cast<int>(t * 4);
        const auto root = static_cast<std::uint8_t>(40 + 5 * i + (step * 5) % 12);
        for (int voice = 0; voice < 3; ++voice)
          lane.notes.push_back(project::NoteSpec{t, t + 0.2, static_cast<std::uint8_t>(root + 4 * voice), 90});
      }
    } else {
      lane.clips.push_back(project::ClipSpec{"loop", 0.0, 0.0, seconds, 0.8f});
    }
    lane.sends["echo"] = 0.3f;
    given.lanes.push_back(std::move(lane));
  }
  given.lanes[0].inserts.push_back(insert("eq", "eq"));
  given.lanes[0].inserts[0].eq_bands = {{"lowshelf", 120, 3, 0.7f, true}, {"peaking", 2500, -2, 1.2f, true}};
  given.lanes[1].inserts.push_back(insert("comp", "compressor"));
  given.lanes[2].inserts.push_back(insert("ch", "chorus"));
  given.master_inserts.push_back(insert("limit", "limiter"));
  return given;
}

void add_loop(ne::media::MediaLibrary& library) {
  const std::size_t length = static_cast<std::size_t>(seconds) * rate;
  std::vector<float> samples(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    const float t = static_cast<float>(i) / rate;
    samples[2 * i] = 0.4f * std::sin(6.2831853f * 110.0f * t);
    samples[2 * i + 1] = 0.4f * std::sin(6.2831853f * 165.0f * t);
  }
  library.begin("loop");
  library.finish("loop", ne::media::ClipAudio{std::move(samples), length, rate, false});
}

void strike_48_keys(ne::RingProducer<ne::synth::Command>& commands) {
  for (std::uint8_t key = 36; key < 36 + 48; ++key) commands.try_push(Command{Command::NoteOn{key, 100}});
}

void BM_RenderCallback128Frames(benchmark::State& state) {
  auto [commands_in, commands_out] = ne::make_ring<Command>(1024);
  auto [reports_in, reports_out] = ne::make_ring<ne::audio::AudioReport>(16384);
  auto [updates_in, updates_out] = ne::make_ring<project::ProjectUpdate>(64);
  auto [retired_in, retired_out] = ne::make_ring<project::Retired>(128);
  ne::Guarded<ne::audio::AudioState> audio(std::move(commands_out), std::move(reports_in), std::move(updates_out),
                                           std::move(retired_in));
  (void)(*audio.lock())->prepare_for(rate);  // a new state: nothing waits to be freed

  ne::media::MediaLibrary library;
  add_loop(library);
  const project::ProjectSpec given = four_lanes();
  updates_in.try_push(project::ProjectUpdate{project::ProjectUpdate::Player{std::make_unique<project::ProjectPlayer>(
      project::ProjectPlayer::build(given, library, nullptr, rate, {}))}});
  commands_in.try_push(Command{Command::Play{0.0}});

  std::vector<float> out(2 * frames);
  const double buffer_seconds = static_cast<double>(frames) / rate;
  const std::size_t buffers_per_second = rate / frames;
  double busy = 0.0;
  std::size_t buffer = 0;
  std::uint8_t voices = 0;
  for (auto _ : state) {
    // The live keys are struck again every second so that all 48 voices keep sounding, and the
    // project starts over before its notes run out.
    if (buffer % buffers_per_second == 0) strike_48_keys(commands_in);
    if (buffer % (buffers_per_second * static_cast<std::size_t>(seconds - 1)) == 0 && buffer > 0)
      commands_in.try_push(Command{Command::Play{0.0}});
    const auto start = std::chrono::steady_clock::now();
    ne::audio::render_buffer(audio, out, std::chrono::milliseconds(5), 2, rate);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
    while (auto report = reports_out.try_pop())
      if (report->kind == 0) voices = report->voices;
    ++buffer;
  }
  if (state.iterations() > 0)
    state.counters["buffer_fraction"] = busy / static_cast<double>(state.iterations()) / buffer_seconds;
  state.counters["voices"] = voices;
}
BENCHMARK(BM_RenderCallback128Frames)->Unit(benchmark::kMicrosecond);

}  // namespace
