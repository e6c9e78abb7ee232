// An SF3 bank's way from the uploaded bytes to the status "ready" through the SoundFont service, as
// a page's upload goes: conversion, bank, live General MIDI player and hand-over to the audio
// state (the cache file is written after "ready"; its time is shown apart). The bank is the file
// ORVALUNE_BENCH_SOUNDFONT names, else MuseScore_General_Lite.sf3. scripts/bench-soundfont-load
// runs it beside FluidSynth's load of the same file. With ORVALUNE_BENCH_KEEP_SF2 naming a file,
// the SoundFont 2 file the conversion wrote for the next start is kept there (scripts/bench-keldra
// plays it with keldra).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "soundfont/soundfont.hpp"

namespace {

namespace audio = native_engine::audio;
namespace project = native_engine::project;
using Clock = std::chrono::steady_clock;
using Status = native_engine::protocol::SoundFontInfo;

std::filesystem::path bank_file() {
  if (const char* named = std::getenv("ORVALUNE_BENCH_SOUNDFONT"); named && *named) return named;
  return "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_UploadToReady(benchmark::State& state) {
  const auto bytes = read_file(bank_file());
  if (bytes.empty()) {
    state.SkipWithError("the bank does not read (MuseScore_General_Lite.sf3 is not installed?)");
    return;
  }
  // The cache file goes to a folder of this run.
  std::string folder = (std::filesystem::temp_directory_path() / "soundfont-load-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ::setenv("XDG_DATA_HOME", folder.c_str(), 1);

  auto [commands_in, commands_out] = native_engine::make_ring<native_engine::synth::Command>(1024);
  auto [reports_in, reports_out] = native_engine::make_ring<audio::AudioReport>(16384);
  auto [updates_in, updates_out] = native_engine::make_ring<project::ProjectUpdate>(64);
  auto [retired_in, retired_out] = native_engine::make_ring<project::Retired>(128);
  auto state_ = std::make_shared<native_engine::Guarded<audio::AudioState>>(
      std::move(commands_out), std::move(reports_in), std::move(updates_out), std::move(retired_in));
  std::shared_ptr<audio::SoundSource> sound = (*state_->lock())->sound;

  std::optional<Clock::time_point> ready_at;
  Status last;
  const native_engine::soundfont::Link link{
      state_, sound, [&](project::ProjectUpdate& update) { return updates_in.try_push(std::move(update)); },
      [&](Status status) {
        if (std::holds_alternative<Status::Ready>(status.kind)) ready_at = Clock::now();
        last = std::move(status);
      },
      [] {}};

  double to_ready = 0, to_kept = 0;
  std::vector<float> out(2 * 256);
  for (auto _ : state) {
    ready_at.reset();
    const auto start = Clock::now();
    native_engine::soundfont::upload(link, bytes);
    const auto end = Clock::now();
    if (!ready_at) {
      const auto* failure = std::get_if<Status::Failed>(&last.kind);
      state.SkipWithError(failure ? failure->message.c_str() : "the upload did not become ready");
      break;
    }
    const double ready = std::chrono::duration<double>(*ready_at - start).count();
    state.SetIterationTime(ready);
    to_ready += ready;
    to_kept += std::chrono::duration<double>(end - start).count();
    // An output's buffer takes the bank; what it displaced is freed here, off the clock.
    audio::render_buffer(*state_, out, {}, 2, 48000);
    while (retired_out.try_pop()) {
    }
  }
  const double runs = static_cast<double>(state.iterations());
  if (runs > 0) {
    state.counters["ready_seconds"] = to_ready / runs;
    state.counters["kept_seconds"] = to_kept / runs;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_megabytes"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["upload_megabytes"] = static_cast<double>(bytes.size()) / 1e6;
  std::error_code ignored;
  if (const char* keep = std::getenv("ORVALUNE_BENCH_KEEP_SF2"); keep && *keep)
    std::filesystem::copy_file(std::filesystem::path(folder) / "orvalune-native-engine" / "gm.sf2", keep,
                               std::filesystem::copy_options::overwrite_existing, ignored);
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_UploadToReady)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
