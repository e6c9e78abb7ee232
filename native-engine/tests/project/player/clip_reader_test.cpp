/*
 * Compares `add_clip_rt`, which mixes a clip into a block of stereo output, with a simple
 * reference that tests and interpolates each frame by itself. Both start from equal buffers and
 * must end with equal floats, with no tolerance, so the reader's arithmetic has to round just as
 * the reference does. One test goes through awkward clips, times and rates; the other slides a
 * short clip across a block in steps smaller than a frame.
 */
#include "project/player/clip_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace project = native_engine::project;
namespace media = native_engine::media;

namespace {

// The plain reading of a clip, one frame at a time with every test in the frame's own loop; the
// reader must give exactly these samples.
template <class Sample>
void add_clip_plainly(std::vector<float>& left, std::vector<float>& right, const project::ClipPlay& clip,
                      const std::vector<Sample>& samples, double start, double rate) {
  // 16-bit samples are brought into the range from -1 to just under 1; float samples are taken as
  // they are.
  const float scale = std::is_integral_v<Sample> ? 1.0f / 32768.0f : 1.0f;
  const double clip_rate = clip.audio->sample_rate;
  // Interpolation also reads frame i + 1, so positions stop before the last frame that is both
  // claimed and stored: with 1000 stored and 5000 claimed, `last` is 999. The subtraction is done
  // in double because an empty clip would wrap round in `size_t`; here it gives -1 and no frame
  // passes.
  const double last = static_cast<double>(std::min(clip.audio->frames, samples.size() / 2)) - 1.0;
  for (std::size_t k = 0; k < left.size(); ++k) {
    // The same k / rate as in `offsets_at`; a running sum would round differently and could break
    // the exact comparison.
    const double t = start + static_cast<double>(k) / rate;
    // Negating the whole test makes a NaN time or edge skip the frame, as comparisons with NaN are
    // false.
    if (!(clip.start <= t && t < clip.end)) continue;
    const double p = (t - clip.start + clip.offset) * clip_rate;
    // A negative offset adds nothing until the position reaches 0: -0.03 s at 48000 passes over
    // about the first 1440 frames.
    if (!(p >= 0.0) || !(p < last)) continue;
    // The cast drops the fraction, which equals rounding down only because p can't be negative
    // here.
    const auto i = static_cast<std::size_t>(p);
    const auto f = static_cast<float>(p - static_cast<double>(i));
    const float l0 = static_cast<float>(samples[2 * i]) * scale;
    const float r0 = static_cast<float>(samples[2 * i + 1]) * scale;
    const float l1 = static_cast<float>(samples[2 * i + 2]) * scale;
    const float r1 = static_cast<float>(samples[2 * i + 3]) * scale;
    left[k] += (l0 + (l1 - l0) * f) * clip.gain;
    right[k] += (r0 + (r1 - r0) * f) * clip.gain;
  }
}

// `stored` is how many frames the samples hold and `frames` how many the clip claims, so a case
// can make the two disagree.
std::shared_ptr<const media::ClipAudio> floats(std::size_t stored, std::size_t frames, std::uint32_t rate) {
  std::vector<float> samples(2 * stored);
  // Even indexes are the left channel and odd ones the right; their different shifts make swapped
  // channels show.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.6f * std::sin(0.0123f * static_cast<float>(i)) + (i % 2 == 0 ? 0.1f : -0.3f);
  return std::make_shared<const media::ClipAudio>(media::ClipAudio{std::move(samples), frames, rate, false});
}

std::shared_ptr<const media::ClipAudio> shorts(std::size_t stored, std::uint32_t rate) {
  media::I16 samples(2 * stored);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<int>((i * 7919) % 65536) - 32768);
  return std::make_shared<const media::ClipAudio>(media::ClipAudio{std::move(samples), stored, rate, false});
}

// k / rate for each frame k of a block, as the player works them out.
std::vector<double> offsets_at(double rate, std::size_t frames) {
  std::vector<double> offsets(frames);
  for (std::size_t k = 0; k < frames; ++k) offsets[k] = static_cast<double>(k) / rate;
  return offsets;
}

}  // namespace

TEST(ClipReader, GivesTheSamplesOfThePlainFrameByFrameReading) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto at48 = floats(3 * 48000, 3 * 48000, 48000);
  const auto at44 = floats(2 * 44100, 2 * 44100, 44100);
  const auto at96 = floats(96000, 96000, 96000);
  const auto i16 = shorts(32000, 32000);
  const auto two = floats(2, 2, 48000);
  const auto one = floats(1, 1, 48000);
  const auto overstated = floats(1000, 5000, 48000);  // claims more frames than it stores
  const auto empty = floats(0, 0, 48000);
  struct Case {
    std::string name;
    std::shared_ptr<const media::ClipAudio> audio;
    double clip_start, offset, length;
    float gain;
    double block_start;
    std::size_t frames;
    double rate;
  } cases[] = {
      {"whole block inside", at48, 0.0, 0.0, 3.0, 0.8f, 0.5, 4096, 48000},
      {"starts inside the block", at48, 1000.5 / 48000, 0.0, 1.0, 1.0f, 0.0, 4096, 48000},
      {"ends inside the block", at48, 0.0, 0.0, 0.05, 0.7f, 0.04, 4096, 48000},
      {"starts and ends inside", at48, 0.01, 0.2, 0.02, 1.3f, 0.0, 4096, 48000},
      {"fractional offset", at48, 0.0, 10.37 / 48000, 2.0, 1.0f, 0.3, 4096, 48000},
      {"negative offset waits", at48, 0.0, -0.03, 2.0, 1.0f, 0.0, 4096, 48000},
      {"source runs out", at48, 0.0, 2.95, 2.0, 1.0f, 0.0, 4096, 48000},
      {"overstated frame count", overstated, 0.0, 0.0, 1.0, 1.0f, 0.0, 4096, 48000},
      {"slower clip", at44, 0.1, 0.0, 1.5, 0.9f, 0.123, 4096, 48000},
      {"faster clip", at96, 0.0, 0.25, 0.5, 1.0f, 0.2, 4096, 48000},
      {"other output rate", at48, 0.0, 0.0, 2.0, 1.0f, 0.7, 4096, 44100},
      {"16-bit samples", i16, 0.02, 0.1, 0.5, 1.0f, 0.0, 4096, 48000},
      {"short block", at44, 0.0, 0.0, 1.0, 1.0f, 0.5, 127, 48000},
      {"one frame", at48, 0.0, 0.0, 1.0, 1.0f, 0.5, 1, 48000},
      {"two stored frames", two, 0.0, 0.0, 1.0, 1.0f, 0.0, 64, 48000},
      {"one stored frame", one, 0.0, 0.0, 1.0, 1.0f, 0.0, 64, 48000},
      {"nothing stored", empty, 0.0, 0.0, 1.0, 1.0f, 0.0, 64, 48000},
      {"block before the clip", at48, 1.0, 0.0, 1.0, 1.0f, 0.0, 4096, 48000},
      {"block after the clip", at48, 0.0, 0.0, 0.01, 1.0f, 0.5, 4096, 48000},
      {"negative block time", at48, -0.02, 0.0, 1.0, 1.0f, -0.05, 4096, 48000},
      {"NaN start", at48, nan, 0.0, 1.0, 1.0f, 0.0, 256, 48000},
      {"NaN offset", at48, 0.0, nan, 1.0, 1.0f, 0.0, 256, 48000},
      {"NaN length", at48, 0.0, 0.0, nan, 1.0f, 0.0, 256, 48000},
      {"infinite offset", at48, 0.0, inf, 1.0, 1.0f, 0.0, 256, 48000},
      {"infinite start", at48, -inf, 0.0, inf, 1.0f, 0.0, 256, 48000},
  };
  for (const Case& c : cases) {
    // `std::max` returns its first argument when that is NaN, so a NaN length reaches the clip's
    // end. In the infinite start case -inf + inf is NaN too, and neither clip may add anything.
    const project::ClipPlay clip{c.audio, c.clip_start, c.offset, c.clip_start + std::max(c.length, 0.0), c.gain};
    // The buffers don't start at zero, so a reader that overwrote the output instead of adding to
    // it would be caught.
    std::vector<float> left(c.frames, 0.25f), right(c.frames, -0.5f);
    std::vector<float> plain_left = left, plain_right = right;
    project::add_clip_rt(left, right, clip, c.block_start, offsets_at(c.rate, c.frames));
    std::visit([&](const auto& samples) { add_clip_plainly(plain_left, plain_right, clip, samples, c.block_start, c.rate); },
               c.audio->samples);
    EXPECT_EQ(left, plain_left) << c.name;
    EXPECT_EQ(right, plain_right) << c.name;
  }
}

TEST(ClipReader, MatchesThePlainReadingAtEveryStartOfAClipInABlock) {
  // The run's edges at each frame of a block and between frames, with source positions that fall
  // on and beside whole frames.
  const auto audio = floats(48000, 48000, 44100);
  for (int step = 0; step < 64; ++step) {
    const double clip_start = step * 0.37 / 48000;
    // Counted in output frames, the start moves 0.37 a step and the length grows from 50 to 81.5,
    // so the end stays below frame 105 and both edges lie within the block of 128. The offset is
    // `step` source frames.
    const project::ClipPlay clip{audio, clip_start, step / 44100.0, clip_start + 50.0 / 48000 + step / 96000.0, 1.0f};
    std::vector<float> left(128, 0.0f), right(128, 0.0f);
    std::vector<float> plain_left = left, plain_right = right;
    project::add_clip_rt(left, right, clip, 0.0, offsets_at(48000, 128));
    add_clip_plainly(plain_left, plain_right, clip, std::get<media::F32>(audio->samples), 0.0, 48000);
    EXPECT_EQ(left, plain_left) << step;
    EXPECT_EQ(right, plain_right) << step;
  }
}
