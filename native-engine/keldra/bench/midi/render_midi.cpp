// keldra-render-midi BANK.sf2 SONG.mid [OUT.wav]: renders a MIDI file through the synthesizer at
// 48 kHz with reverb and chorus, as the render tool of other synthesizers does, and prints the
// frame count, the output's hash and the processor time the render took. With OUT.wav it also
// writes the sound as 16-bit stereo WAV, so a timing against another synthesizer's file render is
// like for like.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "midi_render.hpp"

namespace {

std::vector<std::uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s BANK.sf2 SONG.mid [OUT.wav]\n", argv[0]);
    return 2;
  }
  const double started = processor_seconds();
  constexpr std::int32_t sample_rate = 48000;
  const auto bank_bytes = read_bytes(argv[1]);
  keldra::BinaryReader reader(bank_bytes);
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) {
    std::fprintf(stderr, "%s does not load: %s\n", argv[1], bank.error().text().c_str());
    return 1;
  }
  const auto song_bytes = read_bytes(argv[2]);
  auto song = keldra_bench::read_midi_file(song_bytes);
  if (!song) {
    std::fprintf(stderr, "%s: %s\n", argv[2], song.error().c_str());
    return 1;
  }
  auto synthesizer = keldra::Synthesizer::create(
      std::make_shared<const keldra::SoundFont>(std::move(*bank)),
      {.sample_rate = sample_rate, .block_size = 64, .maximum_polyphony = 256, .enable_reverb_and_chorus = true});
  if (!synthesizer) {
    std::fprintf(stderr, "%s\n", synthesizer.error().text().c_str());
    return 1;
  }

  std::optional<std::ofstream> wav;
  if (argc == 4) {
    wav.emplace(argv[3], std::ios::binary);
    write_wav_header(*wav, 0, sample_rate);  // sizes follow once the length is known
  }
  keldra_bench::OutputHash hash;
  std::vector<std::int16_t> pcm;
  const std::uint64_t frames = keldra_bench::render_midi(
      **synthesizer, *song, sample_rate, [&](std::span<const float> left, std::span<const float> right) {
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
      std::fprintf(stderr, "%s could not be written\n", argv[3]);
      return 1;
    }
  }
  std::printf("frames %llu\nhash %016llx\nseconds_of_sound %.3f\nprocessor_seconds %.3f\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(hash.value()),
              static_cast<double>(frames) / sample_rate, processor_seconds() - started);
  return 0;
}
