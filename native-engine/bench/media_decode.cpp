// Decoding a three-minute upload, as the clip library does: an MP3 (16-bit storage) and a 16-bit
// FLAC, both stereo at 44.1 kHz, made by ffmpeg at set-up in a temporary folder from pink noise
// over a tone. "realtime_multiple" is how many times faster than real time a decode runs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/support/run_tool.hpp"
#include "media/media.hpp"

namespace {

namespace fs = std::filesystem;
namespace media = native_engine::media;

// Sets both the length ffmpeg generates and the figure the speed is worked out from. Keep it a
// whole number, since make() casts it to int.
constexpr double kSeconds = 180;

// Encodes both songs once and keeps their bytes in memory, so the timed decodes read nothing from
// disk. The temporary folder lasts as long as the object.
class Songs {
public:
  Songs() {
    std::string pattern = (fs::temp_directory_path() / "orvalune-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the mutable string. If it fails, both songs stay
    // empty and decode_song skips its benchmark.
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    mp3_ = make("song.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
    flac_ = make("song.flac", {"-c:a", "flac", "-sample_fmt", "s16"});
  }
  ~Songs() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  const std::vector<std::uint8_t>& mp3() const { return mp3_; }
  const std::vector<std::uint8_t>& flac() const { return flac_; }

private:
  // Returns the encoded file's bytes, or none if ffmpeg fails. The codec options must come after
  // the inputs and before the output path, because ffmpeg applies options to the file that follows
  // them.
  std::vector<std::uint8_t> make(const std::string& name, std::vector<std::string> codec) {
    const auto path = folder_ / name;
    // The cast gives "180", where to_string on the double would give "180.000000".
    const auto duration = std::to_string(static_cast<int>(kSeconds));
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-y",
                                  "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100:duration=" + duration,
                                  "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=" + duration,
                                  "-filter_complex", "[0][1]amix=inputs=2,aformat=channel_layouts=stereo"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path.string());
    // An empty string from run_tool means success; otherwise it holds the message to print.
    if (auto problem = test_support::run_tool(argv); !problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return {};
    }
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path folder_;
  std::vector<std::uint8_t> mp3_;
  std::vector<std::uint8_t> flac_;
};

// Built on the first call and shared from then on, so repeated runs of either benchmark don't
// encode again. The callers fetch the song before the timed loop starts, which keeps ffmpeg's time
// out of the figures.
const Songs& songs() {
  static const Songs made;
  return made;
}

void decode_song(benchmark::State& state, const std::vector<std::uint8_t>& bytes, const char* name) {
  if (bytes.empty()) {
    state.SkipWithError("ffmpeg could not make the song");
    return;
  }
  for (auto _ : state) {
    auto clip = media::decode(bytes, name);  // the copy is part of an upload's cost too
    if (!clip) {
      state.SkipWithError(clip.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(clip->frames);
  }
  // The counter multiplies by the iterations and divides by the elapsed time: a decode of 180 s
  // that takes 0.5 s reads 360.
  state.counters["realtime_multiple"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeThreeMinuteMp3(benchmark::State& state) { decode_song(state, songs().mp3(), "song.mp3"); }
void BM_DecodeThreeMinuteFlac(benchmark::State& state) { decode_song(state, songs().flac(), "song.flac"); }

// UseRealTime makes the rate above a matter of wall-clock time rather than of the main thread's
// CPU time.
BENCHMARK(BM_DecodeThreeMinuteMp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeThreeMinuteFlac)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
