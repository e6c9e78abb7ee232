// Reading the separation tool's input song: a one-minute stereo FLAC and MP3 at 48 kHz (decoded
// and resampled to 44.1 kHz) and a FLAC at 44.1 kHz (decoded only), made at set-up in a temporary
// folder by sox (pink noise left, a tone right) and ffmpeg (the MP3). "realtime_multiple" is how
// many times faster than real time a read runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace audio = orvalune_ml::audio;

constexpr double kSeconds = 60;

class Songs {
public:
  Songs() {
    flac48_ = sox("song48.flac", 48000);
    mp348_ = flac48_.empty() ? "" : to_mp3(flac48_, "song48.mp3");
    flac44_ = sox("song44.flac", 44100);
  }
  const std::string& flac48() const { return flac48_; }
  const std::string& mp348() const { return mp348_; }
  const std::string& flac44() const { return flac44_; }

private:
  // Pink noise on the left and a tone on the right, as 16-bit FLAC.
  std::string sox(const std::string& name, int rate) {
    const auto path = (folder_.path() / name).string();
    return made(path, {"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", path, "synth",
                       std::to_string(static_cast<int>(kSeconds)), "pinknoise", "sine", "330", "vol", "0.3"});
  }
  std::string to_mp3(const std::string& from, const std::string& name) {
    const auto path = (folder_.path() / name).string();
    return made(path, {"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", from, "-c:a", "libmp3lame", "-b:a", "192k", path});
  }
  static std::string made(const std::string& path, std::vector<std::string> argv) {
    if (auto problem = test_support::run_tool(std::move(argv)); !problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return {};
    }
    return path;
  }

  test_support::TempFolder folder_;
  std::string flac48_, mp348_, flac44_;
};

const Songs& songs() {
  static const Songs made;
  return made;
}

void read_song(benchmark::State& state, const std::string& path) {
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the song");
    return;
  }
  for (auto _ : state) {
    auto signal = audio::read(path);
    if (!signal) {
      state.SkipWithError(signal.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(signal->left.data());
  }
  state.counters["realtime_multiple"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadAndResampleOneMinuteFlac48k(benchmark::State& state) { read_song(state, songs().flac48()); }
void BM_ReadAndResampleOneMinuteMp348k(benchmark::State& state) { read_song(state, songs().mp348()); }
void BM_ReadOneMinuteFlac44k(benchmark::State& state) { read_song(state, songs().flac44()); }

BENCHMARK(BM_ReadAndResampleOneMinuteFlac48k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndResampleOneMinuteMp348k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadOneMinuteFlac44k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
