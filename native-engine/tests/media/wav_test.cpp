/*
 * Checks the 24-bit sample writer and the WAV image built on it. The first test converts each
 * input with a slow reference and with the writer, then compares whole byte buffers. The second
 * compares an image's two parts with a header and sample bytes produced separately.
 */
#include "media/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace media = native_engine::media;

namespace {

// The plain form of a sample's three bytes: clamp, scale, std::round, low byte first.
void put_plainly(float x, std::uint8_t* byte) {
  // NaN is caught first because its comparisons are false, so the clamp alone would pass it on to
  // the integer cast.
  const float clamped = std::isnan(x) ? 0.0f : (x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x));
  // The double product is exact, so only std::round rounds, halves going away from zero. The
  // signed cast makes negatives wrap to two's complement: -1.0 gives -8388607, stored as 01 00 80.
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::round(clamped * 8388607.0)));
  byte[0] = static_cast<std::uint8_t>(bits);
  byte[1] = static_cast<std::uint8_t>(bits >> 8);
  byte[2] = static_cast<std::uint8_t>(bits >> 16);
}

}  // namespace

TEST(Pcm24, WritesEverySampleAsThePlainRoundingDoes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float step = 1.0f / 8388607.0f;
  std::vector<float> samples = {0.0f,         -0.0f,          1.0f,          -1.0f,        1.5f,
                                -3.0f,        nan,            inf,           -inf,         0.5f * step,
                                -0.5f * step, 1.5f * step,    -1.5f * step,  2.5f * step,  -2.5f * step,
                                0.49999997f * step, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f),
                                std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min()};
  // Every float around a few rounding edges, and a sweep over the whole range.
  for (float edge : {0.5f * step, 1000.5f * step, -77777.5f * step, 0.25f, -0.75f}) {
    float x = edge;
    for (int i = 0; i < 40; ++i) x = std::nextafter(x, -2.0f);
    // Starts 40 floats below the edge, so the 80 values run to 39 above it.
    for (int i = 0; i < 80; ++i, x = std::nextafter(x, 2.0f)) samples.push_back(x);
  }
  for (int i = 0; i < 300001; ++i) samples.push_back(std::sin(static_cast<float>(i) * 0.731f) * 1.05f);

  // Written at every length near the ends of the writer's runs, so the last sample's bytes are
  // checked at each position.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1023}, std::size_t{1024},
                            std::size_t{1025}, std::size_t{2049}, samples.size()}) {
    // The extra 0xAB byte exposes a write past 3 * count bytes.
    std::vector<std::uint8_t> written(3 * count + 1, 0xAB), plain(3 * count + 1, 0xAB);
    media::put_pcm_24(std::span(samples).first(count), written.data());
    for (std::size_t i = 0; i < count; ++i) put_plainly(samples[i], plain.data() + 3 * i);
    EXPECT_EQ(written, plain) << count << " samples; the byte past them stays untouched";
  }
}

TEST(Pcm24, TheImageIsTheHeaderThenTheSamples) {
  // Five samples go in but the expected image holds four, 12 bytes after the header, so 0.75 must
  // be left out.
  const media::Take take{"", {0.25f, -0.5f, 1.0f, 0.125f, 0.75f}, 0, 44100};
  const auto image = media::wav_24(take);
  const auto header = media::wav_24_header(44100, 4);
  ASSERT_EQ(image.size(), header.size() + 12);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), image.begin()));
  std::vector<std::uint8_t> samples(12);
  media::put_pcm_24(std::span(take.samples).first(4), samples.data());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), image.begin() + 44));
}
