// The render cost of the synthesizer with 64, 128 and 256 sounding voices at 48 kHz, with reverb
// and chorus, as the General MIDI player runs it (blocks of 64, renders of 512 frames), on one
// core. "fraction_of_real_time" is the processor time per second of sound: below 1 keeps up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "synthesizer.hpp"

namespace {

std::shared_ptr<const keldra::SoundFont> general_midi_bank() {
  static const auto bank = [] {
    std::ifstream in("/usr/share/sounds/sf2/TimGM6mb.sf2", std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    keldra::BinaryReader reader(bytes);
    auto loaded = keldra::SoundFont::create(reader);
    if (!loaded) throw std::runtime_error("TimGM6mb.sf2 does not load: " + loaded.error().text());
    return std::make_shared<const keldra::SoundFont>(std::move(*loaded));
  }();
  return bank;
}

void render_voices(benchmark::State& state) {
  const auto voices = static_cast<std::size_t>(state.range(0));
  auto created = keldra::Synthesizer::create(
      general_midi_bank(),
      {.sample_rate = 48000, .block_size = 64, .maximum_polyphony = voices, .enable_reverb_and_chorus = true});
  if (!created) throw std::runtime_error(created.error().text());
  keldra::Synthesizer& synthesizer = **created;
  synthesizer.set_master_volume(1.0f);

  // Sustained sounds (organs, strings, pads) on fifteen channels, more notes than the pool holds,
  // so that the pool stays full of sounding voices.
  const int programs[] = {16, 17, 19, 48, 49, 50, 52, 88, 89, 91, 94, 20, 21, 61, 62};
  for (int channel = 0, p = 0; channel < 16; ++channel) {
    if (channel == 9) continue;
    synthesizer.process_midi_message(channel, 0xC0, programs[p++], 0);
  }
  std::vector<float> left(512), right(512);
  for (int round = 0; synthesizer.active_voice_count() < voices && round < 8; ++round)
    for (int channel = 0; channel < 16; ++channel)
      for (int key = 36 + round; key < 96; key += 3)
        if (channel != 9) synthesizer.note_on(channel, key, 100);
  for (int warm = 0; warm < 20; ++warm) synthesizer.render(left, right);

  constexpr std::size_t frames_per_iteration = 48000;  // one second of sound
  for (auto _ : state) {
    for (std::size_t done = 0; done < frames_per_iteration; done += left.size()) synthesizer.render(left, right);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  state.counters["sounding_voices"] = static_cast<double>(synthesizer.active_voice_count());
  state.counters["fraction_of_real_time"] =
      benchmark::Counter(frames_per_iteration / 48000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(render_voices)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);
