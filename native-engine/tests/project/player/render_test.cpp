#include "project/player/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "binary_reader.hpp"
#include "soundfont_bank.hpp"
#include "input/input.hpp"
#include "media/wav.hpp"
#include "wire/project_records.hpp"
#include "support/audio_rig.hpp"
#include "support/project_spec.hpp"

using test_support::spec_of;

namespace render = native_engine::render;
namespace project = native_engine::project;
namespace media = native_engine::media;
namespace wire = native_engine::wire;

namespace {

constexpr std::uint32_t mix_rate = 48000;

// A project of a synth lane, a clip lane sending to a delay bus, and a master limiter.
const char* const song = R"({"lanes": [
    {"id": "s", "gain": 0.8, "pan": -0.3, "mute": false, "solo": false,
     "instrument": {"kind": "synth", "preset": "pluck"},
     "notes": [[0.0, 0.4, 60, 100], [0.25, 0.9, 64, 90], [1.2, 1.6, 67, 70]]},
    {"id": "c", "gain": 1, "pan": 0.4, "mute": false, "solo": false,
     "clips": [{"key": "tone", "start": 0.3, "offset": 0, "length": 1, "gain": 0.9}],
     "sends": {"fx": 0.4}}],
  "buses": [{"id": "fx", "returnLevel": 0.7, "inserts": [{"id": "d", "type": "delay", "enabled": true}]}],
  "masterInserts": [{"id": "l", "type": "limiter", "enabled": true}]})";

struct Fixture {
  media::MediaLibrary library;
  Fixture() {
    std::vector<float> tone(2 * mix_rate);
    for (std::size_t i = 0; i < mix_rate; ++i)
      tone[2 * i] = tone[2 * i + 1] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    library.begin("tone");
    library.finish("tone", media::ClipAudio{std::move(tone), mix_rate, mix_rate, true});
  }
};

struct Mix {
  std::optional<std::vector<std::uint8_t>> wav;
  std::vector<float> calls;
};

Mix mix(const project::ProjectSpec& given, const media::MediaLibrary& library, render::MixRange range,
        std::optional<std::size_t> stop_at_call = std::nullopt) {
  Mix result;
  auto made = render::render_mix(given, library, nullptr, mix_rate, range, [&](float fraction) {
    result.calls.push_back(fraction);
    return !(stop_at_call && result.calls.size() == *stop_at_call);
  });
  EXPECT_TRUE(made) << (made ? "" : made.error());
  if (made) result.wav = std::move(*made);
  return result;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::size_t frames_of(const std::vector<std::uint8_t>& wav) {
  return (wav.size() - 44) / 6;
}

// The WAV image's interleaved stereo samples as 24-bit integers.
std::vector<std::int32_t> samples_of(const std::vector<std::uint8_t>& wav) {
  std::vector<std::int32_t> samples;
  for (std::size_t at = 44; at + 2 < wav.size(); at += 3) {
    const auto value = static_cast<std::int32_t>(wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16);
    samples.push_back(value >= 0x800000 ? value - 0x1000000 : value);
  }
  return samples;
}

// The first frame of a mix that is not silent; none when all are.
std::optional<std::size_t> first_sound(const std::vector<std::uint8_t>& wav) {
  const auto samples = samples_of(wav);
  for (std::size_t k = 0; 2 * k + 1 < samples.size(); ++k)
    if (samples[2 * k] != 0 || samples[2 * k + 1] != 0) return k;
  return std::nullopt;
}

// The General MIDI bank of the tests' machine.
std::shared_ptr<const keldra::SoundFont> render_bank() {
  auto bank = test_support::general_midi_bank();
  EXPECT_TRUE(bank);
  return bank;
}

// A project of one lane playing one note with the instrument record given.
project::ProjectSpec one_note(const std::string& instrument, double on, double off) {
  return spec_of(R"({"lanes": [{"id": "n", "gain": 1, "pan": 0, "mute": false, "solo": false, "instrument": )" +
                 instrument + R"(, "notes": [[)" + std::to_string(on) + "," + std::to_string(off) +
                 ", 60, 100]]}]}");
}

const char* const keys = R"({"kind": "synth", "preset": "keys"})";

}  // namespace

TEST(RenderMix, RendersTheRangeWithItsTail) {
  Fixture fixture;
  const auto given = spec_of(song);
  struct Case {
    render::MixRange range;
    std::size_t frames;
  } cases[] = {
      {{-2.0, 1.0, 0.0}, 48000},     // starts at 0
      {{1.0, 0.5, 2.0}, 2 * 48000},  // `to` before `from`: only the tail
      {{0.5, 1.25, 0.25}, 48000},
      {{0.0, 1.0 / 96000.0, 0.0}, 1},  // half a frame rounds up
      {{std::numeric_limits<double>::quiet_NaN(), 0.5, std::numeric_limits<double>::quiet_NaN()}, 24000},
  };
  for (const Case& c : cases) {
    const auto result = mix(given, fixture.library, c.range);
    ASSERT_TRUE(result.wav);
    EXPECT_EQ(frames_of(*result.wav), c.frames) << c.range.from << ".." << c.range.to;
    EXPECT_EQ(u32_at(*result.wav, 24), mix_rate);
    EXPECT_EQ(u32_at(*result.wav, 40), 6 * c.frames);
    ASSERT_FALSE(result.calls.empty());
    EXPECT_EQ(result.calls.back(), 1.0f);
  }
}

TEST(RenderMix, ReportsProgressAboutOncePerSecondOfAudio) {
  Fixture fixture;
  const auto result = mix(spec_of(song), fixture.library, {0.0, 3.0, 0.0});
  const float n = 3.0f * mix_rate;
  // After the 12th and the 24th chunk of 4096 frames, each a second or more past the previous
  // report; the last chunk ends less than a second after the second report, so then only the
  // closing call with 1.
  const std::vector<float> expected = {49152 / n, 98304 / n, 1.0f};
  EXPECT_EQ(result.calls, expected);
}

TEST(RenderMix, StopsWhenTheCallbackSaysSo) {
  Fixture fixture;
  const auto result = mix(spec_of(song), fixture.library, {0.0, 10.0, 0.0}, 1);
  EXPECT_FALSE(result.wav);
  EXPECT_EQ(result.calls, (std::vector<float>{49152.0f / 480000.0f}));
}

TEST(RenderMix, AnEmptyRangeGivesAWavWithoutSamples) {
  Fixture fixture;
  const auto result = mix(spec_of(song), fixture.library, {2.0, 1.0, 0.0});
  ASSERT_TRUE(result.wav);
  EXPECT_EQ(result.wav->size(), 44u);
  EXPECT_EQ(result.calls, (std::vector<float>{1.0f}));
}

TEST(RenderMix, SilenceInSilenceOut) {
  Fixture fixture;
  const auto given = spec_of(R"({"lanes": [
      {"id": "m", "gain": 1, "pan": 0, "mute": true, "solo": false,
       "clips": [{"key": "tone", "start": 0, "offset": 0, "length": 1, "gain": 1}]},
      {"id": "q", "gain": 0, "pan": 0, "mute": false, "solo": false,
       "clips": [{"key": "tone", "start": 0, "offset": 0, "length": 1, "gain": 1}]},
      {"id": "gone", "gain": 1, "pan": 0, "mute": false, "solo": false,
       "clips": [{"key": "missing", "start": 0, "offset": 0, "length": 1, "gain": 1}]}]})");
  const auto result = mix(given, fixture.library, {0.0, 1.5, 0.0});
  ASSERT_TRUE(result.wav);
  EXPECT_EQ(frames_of(*result.wav), 72000u);
  EXPECT_TRUE(
      std::all_of(result.wav->begin() + 44, result.wav->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(RenderMix, TwoRendersOfOneProjectAreByteIdentical) {
  Fixture fixture;
  const auto given = spec_of(song);
  const auto a = mix(given, fixture.library, {0.1, 2.0, 0.5});
  const auto b = mix(given, fixture.library, {0.1, 2.0, 0.5});
  ASSERT_TRUE(a.wav && b.wav);
  EXPECT_EQ(*a.wav, *b.wav);
  EXPECT_TRUE(std::any_of(a.wav->begin() + 44, a.wav->end(), [](std::uint8_t b) { return b != 0; }));
}

// The mix is the player rendered in 4096-frame chunks, and sounds as the player does in the live
// callback's 128-frame blocks: its notes start on the same frames.
TEST(RenderMix, TheMixMatchesThePlayerRenderedBlockByBlock) {
  Fixture fixture;
  const auto given = spec_of(song);
  const auto result = mix(given, fixture.library, {0.5, 1.5, 0.0});
  ASSERT_TRUE(result.wav);

  const auto played = [&](std::size_t block) {
    auto player = project::ProjectPlayer::build(given, fixture.library, nullptr, mix_rate, {});
    player.start(0.5);
    std::vector<float> samples(2 * 48000, 0.0f);
    for (std::size_t done = 0; done < 48000; done += block) {
      const std::size_t m = std::min<std::size_t>(block, 48000 - done);
      player.render(std::span(samples).subspan(2 * done, 2 * m), 2, 0.5 + static_cast<double>(done) / mix_rate,
                    mix_rate, 1.0f, true);
    }
    return samples;
  };
  EXPECT_EQ(*result.wav, native_engine::media::wav_24(native_engine::media::Take{"", played(4096), 0.5, mix_rate}));
  const auto mixed = samples_of(*result.wav);
  const auto live = played(128);
  float worst = 0;
  for (std::size_t i = 0; i < live.size(); ++i)
    worst = std::max(worst, std::abs(live[i] - static_cast<float>(mixed[i]) / 8388608.0f));
  EXPECT_LT(worst, 2e-6f);
}

// In a mix at either rate a note whose time lies inside a chunk sounds from its own frame: the
// built-in synth's exactly, the General MIDI player's within the first of its synthesizer's
// 64-frame blocks that begins there or later (the mix's first frame begins one). 0.2871 s is frame
// 13780.8 at 48 kHz and 12661.1 at 44.1 kHz, both inside the fourth chunk.
TEST(RenderMix, NotesSoundAtTheirOwnFrame) {
  Fixture fixture;
  const auto font = render_bank();
  ASSERT_TRUE(font);
  struct Case {
    std::uint32_t rate;
    const char* instrument;
    std::size_t block;  // the frames of the instrument's own blocks
  } const cases[] = {
      {48000, keys, 1},
      {44100, keys, 1},
      {48000, R"({"kind": "gm", "program": 0, "bank": 0})", 64},
      {44100, R"({"kind": "gm", "program": 0, "bank": 0})", 64},
  };
  for (const Case& c : cases) {
    const auto made = render::render_mix(one_note(c.instrument, 0.2871, 0.4), fixture.library, font, c.rate,
                                         {0.0, 0.5, 0.0}, [](float) { return true; });
    ASSERT_TRUE(made && *made);
    const auto frame = static_cast<std::size_t>(std::lround(0.2871 * c.rate));
    const std::size_t block_start = (frame + c.block - 1) / c.block * c.block;
    const auto start = first_sound(**made);
    ASSERT_TRUE(start) << c.instrument << " at " << c.rate << " Hz";
    EXPECT_GE(*start, block_start) << c.instrument << " at " << c.rate << " Hz";
    EXPECT_LT(*start, block_start + c.block) << c.instrument << " at " << c.rate << " Hz";
  }
}

// A 20 ms note that begins and ends inside one 4096-frame chunk (frames 4800 to 5760 of the
// second) is heard, from its frame.
TEST(RenderMix, AShortNoteInsideOneChunkIsHeard) {
  Fixture fixture;
  const auto made = render::render_mix(one_note(keys, 0.1, 0.12), fixture.library, nullptr, mix_rate, {0.0, 0.3, 0.0},
                                       [](float) { return true; });
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(first_sound(**made), 4800u);
  const auto samples = samples_of(**made);
  std::int32_t peak = 0;
  for (std::size_t i = 2 * 4800; i < 2 * 5760; ++i) peak = std::max(peak, std::abs(samples[i]));
  EXPECT_GT(peak, 8388608 / 20) << "louder than -26 dB";
}

TEST(RenderMix, RefusesAMixTooLongForAWavFile) {
  Fixture fixture;
  const auto given = spec_of(R"({"lanes": []})");
  struct Case {
    std::uint32_t rate;
    render::MixRange range;
  } cases[] = {
      {1, {0.0, static_cast<double>(render::max_wav_frames) + 1.0, 0.0}},
      {48000, {0.0, 1e6, 0.0}},
      {48000, {0.0, 0.0, std::numeric_limits<double>::infinity()}},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const auto result = render::render_mix(given, fixture.library, nullptr, c.rate, c.range, [&](float) {
      ++calls;
      return true;
    });
    ASSERT_FALSE(result) << c.range.to;
    EXPECT_EQ(result.error().rfind("The mix is too long for a WAV file: ", 0), 0u) << result.error();
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(render::max_wav_frames * 6 + 36, 0xFFFF'FFFFull - 3)
      << "the largest image still fits the RIFF size";
}

// A mix whose WAV image would pass the memory bound fails before anything is reserved or rendered:
// under overcommit a reserve that large succeeds and the process is killed later, mid-render.
TEST(RenderMix, RefusesAMixWhoseImagePassesTheMemoryBound) {
  Fixture fixture;
  const auto given = spec_of(R"({"lanes": []})");
  const std::size_t one_second = media::wav_24_header_size + 6 * rate;
  struct Case {
    std::size_t bound;
    bool fits;
  } cases[] = {{one_second, true}, {one_second - 1, false}, {0, false}};
  for (const Case& c : cases) {
    int calls = 0;
    const auto result = render::render_mix(
        given, fixture.library, nullptr, rate, {0.0, 1.0, 0.0},
        [&](float) {
          ++calls;
          return true;
        },
        media::default_memory_budget(), c.bound);
    if (c.fits) {
      ASSERT_TRUE(result && *result) << c.bound;
      EXPECT_EQ((*result)->size(), one_second);
      continue;
    }
    ASSERT_FALSE(result) << c.bound;
    EXPECT_EQ(result.error().rfind("The mix is too long to be held in memory: ", 0), 0u) << result.error();
    EXPECT_EQ(calls, 0) << "nothing was rendered";
  }
  const auto physical = static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(render::mix_memory_bound(), physical / 2) << "half the computer's memory";
}

// Live playback computes with subnormal numbers flushed to zero; the mix renders in that mode too,
// so its samples are the ones heard, and gives its thread's own mode back afterwards.
TEST(RenderMix, RendersInTheAudioThreadsFloatingPointModeAndRestoresTheThreads) {
  Fixture fixture;
  const auto given = spec_of(song);
  // A subnormal halved: zero only while subnormals are flushed.
  auto flushes = [] {
    volatile float tiny = 1e-39f;
    return tiny * 0.5f == 0.0f;
  };
  std::vector<bool> during;
  bool before = true, after = true;
  std::thread worker([&] {  // a fresh thread keeps subnormals
    before = flushes();
    const auto made = render::render_mix(given, fixture.library, nullptr, rate, {0.0, 2.0, 0.0}, [&](float) {
      during.push_back(flushes());
      return true;
    });
    EXPECT_TRUE(made);
    after = flushes();
  });
  worker.join();
  EXPECT_FALSE(before);
  ASSERT_FALSE(during.empty());
  for (const bool flushed : during) EXPECT_TRUE(flushed);
  EXPECT_FALSE(after) << "the thread has its own mode back";
}

namespace {

// The mix's samples, each channel's 24-bit value over 2^23.
std::vector<float> levels_of(const std::vector<std::uint8_t>& wav) {
  std::vector<float> levels;
  for (const std::int32_t sample : samples_of(wav)) levels.push_back(static_cast<float>(sample) / 8388608.0f);
  return levels;
}

double rms_of(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

// A float clip that holds one NaN (then +inf and −inf) with its tone going on, on a lane with a
// compressor and a master limiter: the mix has the tone after the bad samples, at the level of the
// same mix of the clean clip.
TEST(RenderMix, HasSoundAfterSamplesThatAreNotFinite) {
  media::MediaLibrary library;
  std::vector<float> clean(4 * mix_rate);
  for (std::size_t i = 0; i < 2 * mix_rate; ++i)
    clean[2 * i] = clean[2 * i + 1] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  std::vector<float> bad = clean;
  bad[2 * 4800] = std::numeric_limits<float>::quiet_NaN();
  bad[2 * 24000 + 1] = std::numeric_limits<float>::infinity();
  bad[2 * 48000] = -std::numeric_limits<float>::infinity();
  library.begin("clean");
  library.finish("clean", media::ClipAudio{std::move(clean), 2 * mix_rate, mix_rate, false});
  library.begin("bad");
  library.finish("bad", media::ClipAudio{std::move(bad), 2 * mix_rate, mix_rate, false});
  auto project = [](const std::string& key) {
    return spec_of(R"({"lanes": [{"id": "c", "gain": 1, "pan": 0, "mute": false, "solo": false,
        "clips": [{"key": ")" + key + R"(", "start": 0, "offset": 0, "length": 2, "gain": 1}],
        "inserts": [{"id": "k", "type": "compressor", "enabled": true}]}],
      "masterInserts": [{"id": "l", "type": "limiter", "enabled": true}]})");
  };
  const auto heard = mix(project("bad"), library, {0.0, 2.0, 0.0}), reference = mix(project("clean"), library, {0.0, 2.0, 0.0});
  ASSERT_TRUE(heard.wav && reference.wav);
  const auto got = levels_of(*heard.wav), expected = levels_of(*reference.wav);
  ASSERT_EQ(got.size(), expected.size());
  for (const std::size_t from : {2 * 24000u + 4800u, 2 * 48000u + 4800u})
    EXPECT_NEAR(20 * std::log10(rms_of(got, from, from + 2 * 4800) /
                                rms_of(expected, from, from + 2 * 4800)),
                0.0, 0.1)
        << "frames from " << from / 2;
  EXPECT_GT(rms_of(got, got.size() - 2 * 4800, got.size()), 0.1);
}
