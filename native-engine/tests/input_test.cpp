/*
 * Checks the bytes wav_24 makes from interleaved stereo floats: a 44-byte header, samples as
 * 24-bit little-endian integers, and what becomes of a sample without a partner. u32_at and u16_at
 * put header fields back together, so the tests can compare numbers at fixed offsets. The checks
 * work on the returned vector.
 */
#include "input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace input = native_engine::input;

namespace {

// The caller keeps at + 3 inside the vector, since operator[] checks nothing. The top byte is cast
// before its shift because a uint8_t promotes to int, which cannot hold 0x80 or more shifted by
// 24.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

TEST(Wav24, WritesTheHeaderOfA24BitStereoFile) {
  const auto bytes = input::wav_24(input::Take{"lane", {0.0f, 0.0f, 0.0f, 0.0f}, 1.5, 44100});
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 56 - 8 = 48.
  EXPECT_EQ(u32_at(bytes, 4), 48u);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u16_at(bytes, 20), 1u);  // PCM
  EXPECT_EQ(u16_at(bytes, 22), 2u);  // channels
  EXPECT_EQ(u32_at(bytes, 24), 44100u);
  EXPECT_EQ(u32_at(bytes, 28), 44100u * 6);
  EXPECT_EQ(u16_at(bytes, 32), 6u);
  EXPECT_EQ(u16_at(bytes, 34), 24u);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(u32_at(bytes, 40), 12u);

  const auto empty = input::wav_24(input::Take{"", {}, 0, 48000});
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
}

TEST(Wav24, ClampsScalesAndRoundsEachSample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Full scale is 8388607 on both sides, so -1 becomes 0x800001, not 0x800000. 0.5 gives
  // 4194303.5, which rounds to 4194304 = 0x400000.
  struct Case {
    float sample;
    std::uint8_t low, middle, high;
  } cases[] = {
      {1.0f, 0xFF, 0xFF, 0x7F},
      {-1.0f, 0x01, 0x00, 0x80},
      {0.5f, 0x00, 0x00, 0x40},
      {-0.5f, 0x00, 0x00, 0xC0},
      {7.0f, 0xFF, 0xFF, 0x7F},
      {-7.0f, 0x01, 0x00, 0x80},
      {nan, 0x00, 0x00, 0x00},
      {0.0f, 0x00, 0x00, 0x00},
      {1.0f / 8388607.0f, 0x01, 0x00, 0x00},
      {-std::numeric_limits<float>::infinity(), 0x01, 0x00, 0x80},
  };
  for (const Case& c : cases) {
    const auto bytes = input::wav_24(input::Take{"", {c.sample, 0.0f}, 0, 48000});
    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(bytes[44], c.low) << c.sample;
    EXPECT_EQ(bytes[45], c.middle) << c.sample;
    EXPECT_EQ(bytes[46], c.high) << c.sample;
  }
}

TEST(Wav24, LeavesOutAnOddLastSample) {
  const auto bytes = input::wav_24(input::Take{"", {0.5f, 0.5f, 0.5f}, 0, 48000});
  EXPECT_EQ(bytes.size(), 44u + 6);
  EXPECT_EQ(u32_at(bytes, 40), 6u);
}
