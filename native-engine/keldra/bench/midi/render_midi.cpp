// keldra-render-midi [--voices N] [--always-effects] [--time-only] BANK.sf2 SONG.mid [OUT.wav]:
// renders a MIDI file through the synthesizer at 48 kHz in 64-frame blocks with reverb and chorus,
// as the General MIDI player plays (128 voices unless told), and prints the frame count, the
// output's hash, the processor time of reading the bank from its file and of the render apart, and
// the memory the bank holds. With OUT.wav it also writes the sound as 16-bit stereo WAV, so a timing
// against another synthesizer's file render is like for like. --always-effects runs reverb and
// chorus on every block, to show what skipping them while silent saves; --time-only leaves out the
// hash and the file, so that the render's time is the synthesizer's alone.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "midi_render.hpp"

namespace {

// The whole file in one read; empty when it does not read.
std::vector<std::uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) return {};
  return bytes;
}

// The resident memory of this process, in bytes (0 where it cannot be read).
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i, value >>= 8) out.put(static_cast<char>(value & 0xff));
}

void write_wav_header(std::ofstream& out, std::uint64_t frames, std::int32_t sample_rate) {
  const auto data = static_cast<std::uint32_t>(frames * 4);
  out.write("RIFF", 4);
  put_le(out, 36 + data, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // integer PCM
  put_le(out, 2, 2);
  put_le(out, static_cast<std::uint32_t>(sample_rate), 4);
  put_le(out, static_cast<std::uint32_t>(sample_rate) * 4, 4);
  put_le(out, 4, 2);
  put_le(out, 16, 2);
  out.write("data", 4);
  put_le(out, data, 4);
}

std::int16_t to_pcm16(float sample) {
  return static_cast<std::int16_t>(std::lrint(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

double processor_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> paths;
  std::size_t voices = 128;
  bool always_effects = false, time_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--voices" && i + 1 < argc) voices = std::stoul(argv[++i]);
    else if (argument == "--always-effects") always_effects = true;
    else if (argument == "--time-only") time_only = true;
    else paths.push_back(argv[i]);
  }
  if (paths.size() < 2 || paths.size() > 3) {
    std::fprintf(stderr, "usage: %s [--voices N] [--always-effects] [--time-only] BANK.sf2 SONG.mid [OUT.wav]\n", argv[0]);
    return 2;
  }
  constexpr std::int32_t sample_rate = 48000;
  const std::uint64_t resident_before = resident_bytes();
  const double started = processor_seconds();
  auto bank = keldra::SoundFont::read_file(paths[0]);
  if (!bank) {
    std::fprintf(stderr, "%s does not load: %s\n", paths[0], bank.error().c_str());
    return 1;
  }
  const auto font = std::make_shared<const keldra::SoundFont>(std::move(*bank));
  const double loaded = processor_seconds();
  const std::uint64_t resident_after = resident_bytes();
  const std::uint64_t bank_resident = resident_after - std::min(resident_before, resident_after);
  const auto song_bytes = read_bytes(paths[1]);
  auto song = keldra_bench::read_midi_file(song_bytes);
  if (!song) {
    std::fprintf(stderr, "%s: %s\n", paths[1], song.error().c_str());
    return 1;
  }
  auto synthesizer = keldra::Synthesizer::create(font, {.sample_rate = sample_rate,
                                                        .block_size = 64,
                                                        .maximum_polyphony = voices,
                                                        .enable_reverb_and_chorus = true,
                                                        .skip_silent_effects = !always_effects});
  if (!synthesizer) {
    std::fprintf(stderr, "%s\n", synthesizer.error().text().c_str());
    return 1;
  }
  const double render_started = processor_seconds();

  std::optional<std::ofstream> wav;
  if (paths.size() == 3) {
    wav.emplace(paths[2], std::ios::binary);
    write_wav_header(*wav, 0, sample_rate);  // sizes follow once the length is known
  }
  keldra_bench::OutputHash hash;
  std::vector<std::int16_t> pcm;
  const std::uint64_t frames = keldra_bench::render_midi(
      **synthesizer, *song, sample_rate, [&](std::span<const float> left, std::span<const float> right) {
        if (time_only) return;
        hash.add(left, right);
        if (!wav) return;
        pcm.clear();
        for (std::size_t i = 0; i < left.size(); ++i) {
          pcm.push_back(to_pcm16(left[i]));
          pcm.push_back(to_pcm16(right[i]));
        }
        wav->write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
      });
  if (wav) {
    wav->seekp(0);
    write_wav_header(*wav, frames, sample_rate);
    if (!wav->flush()) {
      std::fprintf(stderr, "%s could not be written\n", paths[2]);
      return 1;
    }
  }
  const double rendered = processor_seconds();
  std::printf(
      "frames %llu\nhash %016llx\nseconds_of_sound %.3f\nload_processor_seconds %.3f\n"
      "render_processor_seconds %.3f\nprocessor_seconds %.3f\nbank_resident_megabytes %.1f\n",
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(hash.value()),
      static_cast<double>(frames) / sample_rate, loaded - started, rendered - render_started, rendered - started,
      static_cast<double>(bank_resident) / (1 << 20));
  return 0;
}
