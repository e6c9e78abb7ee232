// The exclusive output's sample conversion and the device formats that ask for each kind.
#include "device/backends/pcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace native_engine::wasapi_low;

namespace {

// The little-endian signed value of the `width` bytes at sample `index`.
std::int64_t sample_at(const std::vector<std::byte>& bytes, std::size_t width, std::size_t index) {
  // The bytes are collected unsigned and widened before the shift, so a high byte moved up by 24
  // bits cannot overflow an int.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= std::uint64_t(std::to_integer<std::uint8_t>(bytes[index * width + i])) << (8 * i);
  // Extends the sign from the sample's own width: flip the top bit, then subtract its weight. For
  // 16 bits, 0xC001 becomes 0x4001 = 16385, and 16385 - 32768 = -16383.
  const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
  return static_cast<std::int64_t>((value ^ sign)) - static_cast<std::int64_t>(sign);
}

}  // namespace

TEST(Pcm, IntegerKindsClampScaleTruncateAndSilenceNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Pcm::Kind kind;
    float in;
    std::int64_t out;
  };
  // Values are held to -1..1 and scaled by the largest positive integer, so -1 gives -32767 and
  // never -32768. The rest is cut towards zero: 0.5 * 32767 = 16383.5 gives 16383, and -0.5 gives
  // -16383. The 32-bit row for 0.5 needs more than float precision, since 2147483647 as a float is
  // 2147483648 and half of that would be one too high.
  const Case cases[] = {
      {Pcm::Int32, 1.5f, 2147483647},
      {Pcm::Int24, 1.5f, 8388607},
      {Pcm::Int16, 1.5f, 32767},
      {Pcm::Int32, -1.0f, -2147483647},
      {Pcm::Int24, -1.0f, -8388607},
      {Pcm::Int16, -1.0f, -32767},
      {Pcm::Int32, -7.0f, -2147483647},
      {Pcm::Int24, -7.0f, -8388607},
      {Pcm::Int16, -7.0f, -32767},
      {Pcm::Int32, nan, 0},
      {Pcm::Int24, nan, 0},
      {Pcm::Int16, nan, 0},
      {Pcm::Int32, 0.5f, 1073741823},
      {Pcm::Int24, 0.5f, 4194303},
      {Pcm::Int16, 0.5f, 16383},
      {Pcm::Int16, -0.5f, -16383},
      {Pcm::Int24, -1e-9f, 0},
      {Pcm::Int32, 0.0f, 0},
  };
  for (const auto& c : cases) {
    const std::size_t width = Pcm::bytes_per_sample(c.kind);
    // A filling other than zero shows a byte that was never written, which matters most for the
    // rows that expect 0.
    std::vector<std::byte> bytes(width, std::byte{0x55});
    const float in[] = {c.in};
    EXPECT_EQ(Pcm::write(c.kind, in, bytes), 1u);
    EXPECT_EQ(sample_at(bytes, width, 0), c.out) << int(c.kind) << " " << c.in;
  }
}

TEST(Pcm, FloatPassesEveryValueUnchanged) {
  // Float samples are not clamped, so values beyond 1 and even infinity must arrive bit for bit.
  const float in[] = {1.5f, -3.0f, 0.25f, std::numeric_limits<float>::infinity()};
  std::vector<std::byte> bytes(sizeof in);
  EXPECT_EQ(Pcm::write(Pcm::Float32, in, bytes), 4u);
  EXPECT_EQ(std::memcmp(bytes.data(), in, sizeof in), 0);
}

TEST(Pcm, WritesOnlyAsManySamplesAsBothSidesHold) {
  const std::vector<float> samples(10, 0.5f);
  struct Case {
    Pcm::Kind kind;
    std::size_t bytes, written;
  };
  // The smaller side decides: 7 bytes hold three 16-bit samples with one byte over, 100 bytes
  // would hold 25 samples but only 10 are given, and 3 bytes hold no float at all.
  const Case cases[] = {{Pcm::Int16, 7, 3}, {Pcm::Int24, 9, 3}, {Pcm::Int32, 100, 10}, {Pcm::Float32, 3, 0}};
  for (const auto& c : cases) {
    std::vector<std::byte> bytes(c.bytes, std::byte{0x55});
    EXPECT_EQ(Pcm::write(c.kind, samples, bytes), c.written) << int(c.kind);
    // The bytes past the last whole sample stay as they were.
    const std::size_t used = c.written * Pcm::bytes_per_sample(c.kind);
    for (std::size_t i = used; i < c.bytes; ++i) EXPECT_EQ(bytes[i], std::byte{0x55});
  }
}

TEST(Pcm, EachKindAsksForAnExtensibleFormatAtTheMixChannelsAndRate) {
  struct Case {
    Pcm pcm;
    std::uint16_t channels;
    std::uint16_t bits, valid, block;
    std::uint32_t mask;
    SubFormat sub;
  };
  // The block is the channels times the container bytes, so six packed 24-bit channels take 18.
  // The mask sets one low bit for each channel, 0x3F for six. With 24 valid bits in a 32-bit
  // container the block still counts all 32.
  const Case cases[] = {
      {{Pcm::Float32, 32}, 2, 32, 32, 8, 3, SubFormat::ieee_float},
      {{Pcm::Int32, 24}, 2, 32, 24, 8, 3, SubFormat::pcm},
      {{Pcm::Int24, 24}, 6, 24, 24, 18, 0x3F, SubFormat::pcm},
      {{Pcm::Int16, 16}, 1, 16, 16, 2, 1, SubFormat::pcm},
      {{Pcm::Int16, 16}, 40, 16, 16, 80, 0x7FFFFFFF, SubFormat::pcm},  // 31 speakers at most
  };
  for (const auto& c : cases) {
    const WaveFormat format = format_for(c.pcm, c.channels, 44100);
    EXPECT_EQ(format.format_tag, 0xFFFE);
    EXPECT_EQ(format.channels, c.channels);
    EXPECT_EQ(format.samples_per_second, 44100u);
    EXPECT_EQ(format.bits_per_sample, c.bits);
    EXPECT_EQ(format.valid_bits, c.valid);
    EXPECT_EQ(format.block_align, c.block);
    EXPECT_EQ(format.average_bytes_per_second, c.block * 44100u);
    EXPECT_EQ(format.extra_size, 22);
    EXPECT_EQ(format.channel_mask, c.mask);
    EXPECT_EQ(format.sub_format, c.sub);
  }
}
